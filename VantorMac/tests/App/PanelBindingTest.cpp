// The panel binds to the real model: every name it reads or calls exists, so QML reports nothing.

#include "ModelTestSupport.h"

#include "VantorMac/UI/PanelView.h"

#include <QElapsedTimer>

using namespace ModelTest;

namespace {

// Renders the panel on a real model, walks it through its screens and a running daemon, and fails
// on whatever Qt reports above debug and info level. The list is global because a Qt message
// handler is a plain function and can capture nothing.
QStringList g_warnings;

void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (message.contains(QLatin1String("XDG_RUNTIME_DIR")) || message.contains(QLatin1String("GL context")))
        return;
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings << message;
}

} // namespace

class PanelBindingTest : public ModelFixture {};

TEST_F(PanelBindingTest, PanelShowsTheModelWithoutBindingErrors) {
    writeLegacyCredentials();
    dependencyProbe->result = FakeDependencyProbe::allAvailable();
    auto& m = make();
    g_warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collectWarnings);
    {
        PanelView view(&m);
        view.show();
        m.selectScreen(VantorModel::Screen::setup);
        m.selectScreen(VantorModel::Screen::permissions);
        m.selectScreen(VantorModel::Screen::status);
        m.handleDaemonState(DaemonState::running(1));
        const QImage image = view.renderImage();
        EXPECT_FALSE(image.isNull());
    }
    // Restored only after the inner block has destroyed the view, so warnings raised during its
    // teardown are collected too, and before the check, so later messages reach the former
    // handler.
    qInstallMessageHandler(previous);
    EXPECT_TRUE(g_warnings.isEmpty()) << g_warnings.join(QLatin1Char('\n')).toStdString();
}
