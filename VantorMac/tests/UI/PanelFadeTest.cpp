// A change of screens cross-fades two pages. Held at its start, the fade shows what it does to input: only
// the incoming page takes clicks, keys and the focus, and a screen reader finds only its controls, while the
// outgoing page looks as it did until it is gone.

#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QAccessible>
#include <QQuickItem>

#include <gtest/gtest.h>

using namespace VantorMac;
using namespace PanelTest;

namespace {

using PanelFadeTest = PanelViewFixture;

bool within(const QQuickItem* item, const QQuickItem* ancestor) {
    for (; item; item = item->parentItem()) {
        if (item == ancestor)
            return true;
    }
    return false;
}

// The panel's controls (PanelButton.qml and those built on it) that show under `item`.
QList<QQuickItem*> controlsOf(QQuickItem* item) {
    QList<QQuickItem*> controls;
    if (!item->isVisible())
        return controls;
    if (item->metaObject()->indexOfProperty("accessibleRole") >= 0)
        controls << item;
    for (QQuickItem* child : item->childItems())
        controls << controlsOf(child);
    return controls;
}

// The page of the screen shown (during a fade, the incoming one), or the one fading out.
QQuickItem* page(QQuickItem* root, bool current) {
    QQuickItem* stack = findItem(root, QStringLiteral("vantor.screens"));
    for (QQuickItem* loader : stack ? stack->childItems() : QList<QQuickItem*>()) {
        auto* item = loader->property("item").value<QQuickItem*>();
        if (item && item->property("current").toBool() == current)
            return item;
    }
    return nullptr;
}

QPointF centre(const QQuickItem* item) {
    return item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
}

void moveTo(QQuickWindow* window, QPointF point) {
    QMouseEvent move(QEvent::MouseMove, point, window->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(window, &move);
}

} // namespace

// Clicked with the pointer resting on the control that changes the screen, which shows it (the hint's
// underline): the fade is held at its start, where the outgoing page shows alone. It shows as before the
// click; a click on its way back, its menu's button or its quit button does nothing; Tab goes round the
// incoming page's controls only; and a screen reader finds the outgoing page's controls neither shown, nor
// focusable, nor pressable.
TEST_F(PanelFadeTest, OnlyTheIncomingPageTakesInputAndTheOutgoingOneLooksAsItWas) {
    struct Case {
        const char* name;
        Screen from;
        const char* control; // clicked to change the screen
        Screen to;
    };
    const Case cases[] = {
        {"to the permission screen by its hint", Screen::status, "vantor.permissionHint",
         Screen::permissions},
        {"back from the permission screen", Screen::permissions, "vantor.back", Screen::status},
        {"back from the environment check", Screen::setup, "vantor.back", Screen::status},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("paired"));
        model.setScreen(c.from);
        auto view = makeView(model, /*reduceMotion=*/false);
        int quits = 0;
        int dismissals = 0;
        QObject::connect(view->presenter(), &PanelPresenter::quitRequested, [&] { ++quits; });
        QObject::connect(view->presenter(), &PanelPresenter::dismissRequested, [&] { ++dismissals; });
        QQuickItem* root = view->rootObject();
        QObject* fade = holdFadeAtItsStart(root);
        ASSERT_NE(fade, nullptr);
        QQuickItem* control = findItem(root, QLatin1String(c.control));
        ASSERT_NE(control, nullptr);
        const QPointF at = centre(control);
        moveTo(view.get(), at);
        ASSERT_TRUE(waitFor([&] { return control->property("hovered").toBool(); }));
        ASSERT_TRUE(waitUntilSettled(*view));
        const QImage before = view->grabWindow();

        clickAt(view.get(), at);
        ASSERT_EQ(model.screen(), c.to);
        // The incoming page is readied first; then the fade starts, and is held.
        ASSERT_TRUE(waitFor([&] { return fade->property("paused").toBool(); }));
        QQuickItem* outgoing = page(root, false);
        QQuickItem* incoming = page(root, true);
        ASSERT_NE(outgoing, nullptr);
        ASSERT_NE(incoming, nullptr);
        ASSERT_TRUE(waitFor([&] { return laidOutAtItsSize(*view); }));
        const QRect shows = outgoing->mapRectToScene(outgoing->boundingRect()).toAlignedRect();
        const QImage during = view->grabWindow();
        ASSERT_TRUE(before.rect().contains(shows) && during.rect().contains(shows));
        EXPECT_EQ(during.copy(shows), before.copy(shows)) << "the outgoing page changed its look";

        model.calls.clear();
        int clicked = 0;
        for (const char* name : {"vantor.back", "vantor.moreMenu", "vantor.quit"}) {
            QQuickItem* outgoingControl = findItem(outgoing, QLatin1String(name));
            if (!outgoingControl)
                continue;
            SCOPED_TRACE(name);
            ++clicked;
            clickAt(view.get(), centre(outgoingControl));
            QCoreApplication::processEvents();
            EXPECT_TRUE(model.calls.isEmpty()) << model.calls.join(u' ').toStdString();
            EXPECT_EQ(quits, 0);
            EXPECT_EQ(dismissals, 0);
            const QObject* menu = root->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
            EXPECT_TRUE(!menu || !menu->property("visible").toBool()) << "the menu opened";
            ASSERT_TRUE(fade->property("paused").toBool()) << "the fade started again";
        }
        EXPECT_GT(clicked, 0);

        const QList<QQuickItem*> incomingControls = controlsOf(incoming);
        ASSERT_FALSE(incomingControls.isEmpty());
        QStringList outgoingReached;
        for (int i = 0; i < 2 * (incomingControls.size() + controlsOf(outgoing).size()); ++i) {
            pressKey(view.get(), Qt::Key_Tab);
            QQuickItem* focus = view->activeFocusItem();
            ASSERT_NE(focus, nullptr);
            ASSERT_TRUE(within(focus, outgoing) || within(focus, incoming))
                << focus->objectName().toStdString();
            if (within(focus, outgoing))
                outgoingReached << focus->objectName();
        }
        EXPECT_TRUE(outgoingReached.isEmpty()) << "Tab reached " << outgoingReached.join(u' ').toStdString();
        EXPECT_TRUE(model.calls.isEmpty()) << model.calls.join(u' ').toStdString();

        for (QQuickItem* outgoingControl : controlsOf(outgoing)) {
            SCOPED_TRACE(outgoingControl->objectName().toStdString());
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(outgoingControl);
            ASSERT_NE(iface, nullptr);
            EXPECT_TRUE(iface->state().invisible);
            EXPECT_FALSE(iface->state().focusable);
            ASSERT_NE(iface->actionInterface(), nullptr);
            EXPECT_TRUE(iface->actionInterface()->actionNames().isEmpty());
        }
        for (QQuickItem* incomingControl : incomingControls) {
            SCOPED_TRACE(incomingControl->objectName().toStdString());
            QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(incomingControl);
            ASSERT_NE(iface, nullptr);
            EXPECT_FALSE(iface->state().invisible);
        }

        fade->setProperty("paused", false);
        EXPECT_TRUE(waitFor([&] { return !page(root, false); }));
    }
}
