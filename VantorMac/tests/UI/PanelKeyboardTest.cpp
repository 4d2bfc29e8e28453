// The panel driven from the keyboard: where the focus is shows, the focused control is scrolled into view,
// and Esc goes back, closes what is open, or puts the panel away.

#include "VantorMac/tests/UI/PanelTestSupport.h"

#include <QQuickItem>
#include <QUrl>

#include <gtest/gtest.h>

using namespace VantorMac;
using namespace PanelTest;

namespace {

using PanelKeyboardTest = PanelViewFixture;

QQuickItem* focused(QQuickWindow& view) {
    return view.activeFocusItem();
}

// Presses Tab until `name` has the focus; false if it never comes round.
bool tabTo(QQuickWindow& view, const QString& name, int limit = 30) {
    for (int i = 0; i < limit; ++i) {
        pressKey(&view, Qt::Key_Tab);
        if (focused(view) && focused(view)->objectName() == name)
            return true;
    }
    return false;
}

} // namespace

TEST_F(PanelKeyboardTest, FocusRingShowsWhereTheKeyboardFocusIsAndNeverAfterAClick) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    auto view = makeView(model);
    view->requestActivate();
    ASSERT_TRUE(waitFor([&] { return view->isActive(); }));
    const QImage nothingFocused = view->renderImage();
    const QColor ring = panelColors(ColorScheme::light).focusRing;

    QList<QImage> ringed;
    QList<QQuickItem*> controls;
    for (int i = 0; i < 2; ++i) {
        pressKey(view.get(), Qt::Key_Tab);
        QQuickItem* control = focused(*view);
        ASSERT_NE(control, nullptr);
        controls << control;
        EXPECT_TRUE(control->property("visualFocus").toBool()) << control->objectName().toStdString();
        ringed << view->renderImage();
        // Just left of the control, half way down, the ring runs in the accent colour.
        const QPointF edge = control->mapToScene(QPointF(-1, control->height() / 2));
        EXPECT_EQ(ringed.last().pixelColor(edge.toPoint()), ring) << control->objectName().toStdString();
    }
    EXPECT_NE(ringed[0], nothingFocused);
    EXPECT_NE(ringed[1], nothingFocused);
    EXPECT_NE(ringed[0], ringed[1]) << "focus on two different controls must look different";

    // A control focused by a click shows no ring: the panel looks as before.
    controls[0]->forceActiveFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(controls[0]->hasActiveFocus());
    EXPECT_EQ(view->renderImage(), nothingFocused);
}

TEST_F(PanelKeyboardTest, TabScrollsEveryControlOfThePermissionScreenIntoViewOnASmallScreen) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("permissions"));
    // Every row with a settings page to open, so that each one has a button; the banner's button comes last.
    PermissionSnapshot snapshot = PanelPreviewModel::fullPermissionSnapshot(1);
    for (PermissionItem& item : snapshot.items)
        item.settingsUrl = QUrl(QStringLiteral("https://settings.invalid/") + item.id);
    model.setPermissions(snapshot);
    model.setErrorMessage(QStringLiteral("无法打开网页"));
    auto view = makeView(model);
    view->setAvailableScreenHeight(560);
    view->requestActivate();
    QQuickItem* root = view->rootObject();
    ASSERT_TRUE(waitFor([&] { return root->height() == 560 - 2 * PanelLogic::screenEdgeMargin; }));

    QStringList reached;
    for (int i = 0; i < 30 && !reached.contains(QStringLiteral("vantor.errorClose")); ++i) {
        pressKey(view.get(), Qt::Key_Tab);
        QQuickItem* control = focused(*view);
        ASSERT_NE(control, nullptr);
        reached << control->objectName();
        const QRectF inView = control->mapRectToItem(root, control->boundingRect());
        EXPECT_GE(inView.top(), 0) << control->objectName().toStdString();
        EXPECT_LE(inView.bottom(), root->height()) << control->objectName().toStdString();
    }
    // Every row's action and the banner's button at the very bottom were reached, each in view.
    for (const PermissionItem& item : snapshot.items) {
        if (item.state == PermissionState::granted)
            continue;
        EXPECT_TRUE(reached.contains(QStringLiteral("vantor.permissionAction.") + item.id))
            << item.id.toStdString();
    }
    EXPECT_TRUE(reached.contains(QStringLiteral("vantor.errorClose")));
}

TEST_F(PanelKeyboardTest, EscClosesWhatIsOpenFirstAndPutsThePanelAwayOnTheFirstScreen) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    auto view = makeView(model);
    view->requestActivate();
    int dismissed = 0;
    QObject::connect(view->presenter(), &PanelPresenter::dismissRequested, [&] { ++dismissed; });

    // The menu, opened from the keyboard: Esc closes it and gives the focus back to its button.
    ASSERT_TRUE(tabTo(*view, QStringLiteral("vantor.moreMenu")));
    pressKey(view.get(), Qt::Key_Space);
    QObject* menu = view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));
    pressKey(view.get(), Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }));
    ASSERT_NE(focused(*view), nullptr);
    EXPECT_EQ(focused(*view)->objectName(), QStringLiteral("vantor.moreMenu"));
    EXPECT_TRUE(focused(*view)->property("visualFocus").toBool());
    EXPECT_EQ(dismissed, 0);

    // A question: Esc cancels it and the panel stays.
    view->openPopup(QStringLiteral("unbindDialog"));
    QObject* dialog = view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.unbindDialog"));
    ASSERT_NE(dialog, nullptr);
    ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    pressKey(view.get(), Qt::Key_Escape);
    EXPECT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
    EXPECT_EQ(dismissed, 0);

    // Nothing open on the status screen: Esc puts the panel away.
    pressKey(view.get(), Qt::Key_Escape);
    EXPECT_EQ(dismissed, 1);
    EXPECT_EQ(model.screen(), Screen::status);
}
