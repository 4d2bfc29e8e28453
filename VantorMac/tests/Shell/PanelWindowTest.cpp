// The popup with a shadow around it: the panel itself is placed by the usual rules, the shadow reaches
// past it.

#include "VantorMac/App/PanelWindow.h"
#include "VantorMac/App/PanelWindowPlacement.h"
#include "VantorMac/UI/PanelPresenter.h"
#include "VantorMac/UI/PanelPreviewModel.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QScreen>

#include <gtest/gtest.h>

using namespace VantorMac;

TEST(PanelWindowShadow, ThePanelNotItsShadowSitsNextToTheAnchor) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("unpaired"));
    PanelWindow window(&model, PanelWindow::Mode::popup);
    window.presenter()->setReduceMotion(true);
    constexpr int margin = 18;
    window.setShadowMargin(margin);

    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const PanelWindowPlacement::ScreenArea area{screen->geometry(), screen->availableGeometry()};
    const QRect anchor(area.available.right() - 40, area.available.top() + 2, 24, 24);
    window.showAnchored(anchor);
    QCoreApplication::processEvents();

    const QSize panel = window.size() - QSize(2 * margin, 2 * margin);
    EXPECT_EQ(panel.width(), 360);
    EXPECT_EQ(window.position() + QPoint(margin, margin), PanelWindowPlacement::topLeft(panel, anchor, area));
    window.hide();
}
