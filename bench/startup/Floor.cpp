// The start-up benchmark's floor: a Qt Quick window with one label and one button, nothing else.

#include <QGuiApplication>
#include <QQuickStyle>
#include <QQuickView>
#include <QUrl>

int main(int argc, char* argv[]) {
    QGuiApplication app(argc, argv);
    QQuickStyle::setStyle(QStringLiteral("Fusion"));
    QQuickView view;
    view.setResizeMode(QQuickView::SizeViewToRootObject);
    view.setSource(QUrl(QStringLiteral("qrc:/qt-project.org/imports/Vantor/Floor/Floor.qml")));
    if (view.status() != QQuickView::Ready)
        return 1;
    view.show();
    return QGuiApplication::exec();
}
