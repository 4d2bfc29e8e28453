#pragma once

// What the tests read off the panel's window: what kind of window it is, and where its card shows.

#include "VantorMac/Popup/PanelWindow.h"

#include <QQuickItem>
#include <QRect>

namespace VantorTest {

// Whether the panel is a popup that no window manager handles (the app has a tray), not a normal window.
inline bool isPopup(const VantorMac::PanelWindow& panel) {
    return panel.flags().testFlag(Qt::BypassWindowManagerHint);
}

// The card with the room for its shadow, on the screen, as the panel lays it out in its window: all a popup
// shows of its window once its frames have caught up; none before the panel is laid out.
inline QRect cardShown(const VantorMac::PanelWindow& panel) {
    const QQuickItem* root = panel.rootObject();
    const auto* card = root ? root->findChild<QQuickItem*>(QStringLiteral("vantor.card")) : nullptr;
    if (!card)
        return {};
    return card->mapRectToScene(card->boundingRect()).toAlignedRect().translated(panel.position());
}

} // namespace VantorTest
