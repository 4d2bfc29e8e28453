#pragma once

// The popup on a screen whose whole and free area the test gives, with a shadow of the test's size around it
// or none, its screen changes swapped at once.

#include "VantorMac/Popup/PanelWindow.h"
#include "VantorMac/Popup/PanelWindowPlacement.h"
#include "VantorMac/UI/PanelPresenter.h"

namespace VantorTest {

class PlacedPopup : public VantorMac::PanelWindow {
public:
    PlacedPopup(VantorMac::PanelModel* model, const VantorMac::PanelWindowPlacement::ScreenArea& area,
                int shadowMargin)
        : PanelWindow(model, Mode::popup), m_area(area) {
        presenter()->setReduceMotion(true);
        setShadowMargin(shadowMargin);
    }

    VantorMac::PanelWindowPlacement::ScreenArea screenArea(QScreen&) const override { return m_area; }

private:
    VantorMac::PanelWindowPlacement::ScreenArea m_area;
};

} // namespace VantorTest
