// vantor-panel-render --state <name> --out <file.png> [--scale F] [--screen-height PX] [--scheme light|dark]
// [--tab N]: draws the panel in one preview state, offscreen; --screen-height caps the panel as a screen of
// that free height would, --scheme draws it as for a light or dark desktop (default: light), --tab presses
// Tab N times first, so the keyboard focus shows.

#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"
#include "VantorMac/UI/PanelPreviewModel.h"
#include "VantorMac/UI/PanelView.h"

#include <QCommandLineParser>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QKeyEvent>

#include <cstdio>
#include <optional>

int main(int argc, char* argv[]) {
    // No display needed unless the caller asks for a platform.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // The scale has to be known before the application starts.
    for (int i = 1; i + 1 < argc; ++i) {
        if (qstrcmp(argv[i], "--scale") == 0) {
            qputenv("QT_SCALE_FACTOR", argv[i + 1]);
        }
    }
    QGuiApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Render a panel state to PNG"));
    parser.addHelpOption();
    const QCommandLineOption stateOption(
        QStringLiteral("state"),
        QStringLiteral("Preview state: ") +
            VantorMac::PanelPreviewModel::previewStateNames().join(QStringLiteral(", ")),
        QStringLiteral("name"));
    const QCommandLineOption outOption(QStringLiteral("out"), QStringLiteral("Output PNG file"),
                                       QStringLiteral("file"));
    const QCommandLineOption scaleOption(QStringLiteral("scale"), QStringLiteral("Device pixel ratio"),
                                         QStringLiteral("factor"), QStringLiteral("1"));
    const QCommandLineOption screenHeightOption(QStringLiteral("screen-height"),
                                                QStringLiteral("Free height of the screen, in pixels"),
                                                QStringLiteral("px"));
    const QCommandLineOption schemeOption(QStringLiteral("scheme"), QStringLiteral("light or dark"),
                                          QStringLiteral("scheme"), QStringLiteral("light"));
    const QCommandLineOption tabOption(QStringLiteral("tab"),
                                       QStringLiteral("Tab presses before the picture"),
                                       QStringLiteral("count"), QStringLiteral("0"));
    parser.addOptions({stateOption, outOption, scaleOption, screenHeightOption, schemeOption, tabOption});
    parser.process(app);

    VantorMac::PanelPreviewModel model;
    if (!model.applyPreviewState(parser.value(stateOption))) {
        std::fprintf(
            stderr, "unknown state; known: %s\n",
            qPrintable(VantorMac::PanelPreviewModel::previewStateNames().join(QStringLiteral(", "))));
        return 2;
    }
    if (!parser.isSet(outOption)) {
        std::fprintf(stderr, "--out is required\n");
        return 2;
    }
    std::optional<int> screenHeight;
    if (parser.isSet(screenHeightOption)) {
        bool ok = false;
        screenHeight = parser.value(screenHeightOption).toInt(&ok);
        if (!ok || *screenHeight <= 0) {
            std::fprintf(stderr, "--screen-height needs a positive number of pixels\n");
            return 2;
        }
    }
    const QString scheme = parser.value(schemeOption);
    if (scheme != QLatin1String("light") && scheme != QLatin1String("dark")) {
        std::fprintf(stderr, "--scheme is light or dark\n");
        return 2;
    }
    VantorMac::PanelView view(&model);
    view.presenter()->setReduceMotion(true);
    // Drawn the same whatever the desktop of the machine that renders it prefers.
    view.palette()->setSchemeOverride(scheme == QLatin1String("dark") ? VantorMac::ColorScheme::dark
                                                                      : VantorMac::ColorScheme::light);
    if (view.status() != QQuickView::Ready) {
        std::fprintf(stderr, "the panel did not load\n");
        return 1;
    }
    // The offscreen screen is small; without the option the panel is drawn whole, as on a tall screen.
    constexpr int tallScreen = 4096;
    view.setAvailableScreenHeight(screenHeight.value_or(tallScreen));
    if (!model.previewPopup().isEmpty()) {
        view.show();
        view.openPopup(model.previewPopup());
    }
    const int tabs = parser.value(tabOption).toInt();
    if (tabs > 0) {
        view.show();
        view.requestActivate();
        QElapsedTimer waited;
        waited.start();
        while (!view.isActive() && waited.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        for (int i = 0; i < tabs; ++i) {
            QKeyEvent press(QEvent::KeyPress, Qt::Key_Tab, Qt::NoModifier);
            QCoreApplication::sendEvent(&view, &press);
            QKeyEvent release(QEvent::KeyRelease, Qt::Key_Tab, Qt::NoModifier);
            QCoreApplication::sendEvent(&view, &release);
        }
    }
    const QImage image = view.renderImage();
    if (image.isNull() || !image.save(parser.value(outOption), "PNG")) {
        std::fprintf(stderr, "could not write %s\n", qPrintable(parser.value(outOption)));
        return 1;
    }
    return 0;
}
