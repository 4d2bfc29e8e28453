/*
 * Drives the panel's real window over a PanelPreviewModel and checks what a user sees and what the
 * model is asked to do. A window test puts the model into a named preview state, shows a view,
 * finds items by object name, sends keys or clicks, then reads items, pictures or model.calls.
 * Size, popups and screens change over several frames, so tests wait for the panel to settle
 * before they measure or click again. The fixture fails a test on any QML warning. Other tests
 * call the painting code for shadows, mascot, codes and symbols directly, or run the render tool
 * as a process.
 */
#include "VantorMac/UI/PanelView.h"
#include "VantorMac/UI/CrispImageItem.h"
#include "VantorMac/UI/PaintedDecorations.h"
#include "VantorMac/UI/PanelIcons.h"
#include "VantorMac/UI/PanelLogic.h"
#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"
#include "VantorMac/UI/PanelPreviewModel.h"

#include "VantorMac/tests/UI/PanelTestSupport.h"
#include "tests/support/CoroutineTest.h"

#include <QAccessible>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QProcess>
#include <QQuickItem>
#include <QScreen>

#include <gtest/gtest.h>

#include <algorithm>

#include <functional>

using namespace VantorMac;

namespace {

using PanelViewTest = PanelTest::PanelViewFixture;
using namespace PanelTest;

} // namespace

// Walks every preview state at both heights and compares the window with the height the content
// asks for. A state that loads with a warning, stays empty or never settles fails under its own
// name, which the trace adds to the message.
TEST_F(PanelViewTest, EveryPreviewStateLoadsWithoutWarningsOnATallAndASmallScreen) {
    // A tall screen leaves every state its natural height; a small one caps the tall states, which scroll.
    constexpr int tallScreen = 4096;
    constexpr int smallScreen = 560;
    for (const int screenHeight : {tallScreen, smallScreen}) {
        for (const QString& state : PanelPreviewModel::previewStateNames()) {
            SCOPED_TRACE(state.toStdString() + " at " + std::to_string(screenHeight));
            // Model and view are made anew for each pair, so that nothing of one state carries
            // over into the next. The model is declared first and therefore outlives the view that
            // points to it.
            PanelPreviewModel model;
            ASSERT_TRUE(model.applyPreviewState(state));
            auto view = makeView(model);
            // makeView() has already shown the panel for a height of 4096, so the small height
            // arrives as a change to a visible window, which has to shrink.
            view->setAvailableScreenHeight(screenHeight);
            ASSERT_EQ(view->status(), QQuickView::Ready);
            QQuickItem* root = view->rootObject();
            ASSERT_NE(root, nullptr);
            EXPECT_EQ(root->objectName(), QStringLiteral("vantor.panel"));
            ASSERT_TRUE(waitUntilSettled(*view));
            EXPECT_EQ(view->width(), 360);
            // The window follows the content's height, up to the screen's free height less the margins.
            const int natural = root->property("naturalHeight").toInt();
            // Rules out a nearly empty panel, for which the comparison of the heights below would
            // hold just as well.
            EXPECT_GT(natural, 100);
            EXPECT_EQ(view->height(), std::min(natural, PanelLogic::maximumPanelHeight(screenHeight)));
            // Opened only after the height has been compared: a popup's window may take all the
            // room the panel is allowed, more than its content needs.
            if (!model.previewPopup().isEmpty()) {
                view->openPopup(model.previewPopup());
            }
            const QImage image = view->renderImage();
            EXPECT_FALSE(image.isNull());
            // Checked and cleared for each state, so that a warning is reported under the state
            // that caused it. Left to TearDown(), the warnings of all states would come out
            // together, with no trace.
            EXPECT_TRUE(g_warnings.isEmpty()) << qPrintable(g_warnings.join(QLatin1Char('\n')));
            g_warnings.clear();
        }
    }
}

// Follows one view through three heights: the free height of its own screen, a set height of 560
// that makes the permission screen scroll, and the status screen, which fits into the same 560
// without scrolling.
TEST_F(PanelViewTest, PermissionScreenScrollsOnASmallScreenAndTheOthersKeepTheirHeight) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("permissions"));
    auto view = makeView(model);
    QQuickItem* root = view->rootObject();
    // Without a set height the panel follows the free height of its own screen.
    view->setAvailableScreenHeight(std::nullopt);
    // nullopt drops the 4096 that makeView() set. The result depends on the machine's screen, so
    // the expected height is worked out from it here.
    const int screenCap = PanelLogic::maximumPanelHeight(view->screen()->availableGeometry().height());
    ASSERT_TRUE(waitUntilSettled(*view));
    EXPECT_EQ(view->height(), std::min(screenCap, root->property("naturalHeight").toInt()));
    view->setAvailableScreenHeight(560);
    ASSERT_TRUE(waitUntilSettled(*view));
    ASSERT_EQ(view->height(), 560 - 2 * PanelLogic::screenEdgeMargin);
    QQuickItem* scroller = findItem(root, QStringLiteral("vantor.scroller"));
    QQuickItem* bar = findItem(root, QStringLiteral("vantor.scrollBar"));
    ASSERT_NE(scroller, nullptr);
    ASSERT_NE(bar, nullptr);
    const qreal contentHeight = scroller->property("contentHeight").toReal();
    // Positions inside the content item do not change while it scrolls; positions in the root do.
    // The loop below therefore works out the scroll offset in the first and checks the outcome in
    // the second.
    QQuickItem* content = scroller->property("contentItem").value<QQuickItem*>();
    ASSERT_NE(content, nullptr);
    EXPECT_GT(contentHeight, scroller->height());
    EXPECT_TRUE(bar->isVisible());
    EXPECT_TRUE(bar->property("contentItem").value<QQuickItem*>()->isVisible());

    // Every row, and the note under them, can be scrolled fully into view.
    QStringList names{QStringLiteral("vantor.permissionsNote")};
    for (const PermissionItem& item : model.permissions().items) {
        names << QStringLiteral("vantor.permissionAction.") + item.id;
    }
    for (const QString& name : names) {
        SCOPED_TRACE(name.toStdString());
        QQuickItem* item = findItem(root, name);
        ASSERT_NE(item, nullptr);
        const QRectF inContent = item->mapRectToItem(content, item->boundingRect());
        // Brings the item's lower edge one pixel above the lower edge of the view. In a view 500
        // high, an item that ends at 800 needs an offset of 301; one that ends at 300 would need
        // −199 and is held at 0. The upper limit is the offset at which the end of the content
        // meets the end of the view.
        scroller->setProperty("contentY", std::clamp(inContent.bottom() - scroller->height() + 1, 0.0,
                                                     contentHeight - scroller->height()));
        const QRectF inView = item->mapRectToItem(root, item->boundingRect());
        EXPECT_GE(inView.top(), 0);
        EXPECT_LE(inView.bottom(), root->height());
    }

    // Back on the status screen the panel is as tall as its content again, from the top, without a bar.
    model.selectScreen(Screen::status);
    ASSERT_TRUE(waitUntilSettled(*view));
    EXPECT_EQ(view->height(), root->property("naturalHeight").toInt());
    // Below the cap, so the height just compared is the content's own and not one cut to the
    // screen.
    EXPECT_LT(view->height(), 560 - 2 * PanelLogic::screenEdgeMargin);
    EXPECT_EQ(scroller->property("contentY").toReal(), 0);
    EXPECT_FALSE(bar->property("contentItem").value<QQuickItem*>()->isVisible());
}

// A thin outline sets the panel off from a light desktop; where a compositor runs, a shadow around it too,
// and a click on that shadow is a click beside the panel.
TEST_F(PanelViewTest, OutlineAlwaysAndShadowWhereTheWindowCanShowIt) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("unpaired"));
    auto view = makeView(model);
    const PanelColors& colors = panelColors(ColorScheme::light);
    // The outline lies over the window's fill, so the colour to expect is the two laid together,
    // not the outline's own value.
    const QColor outline = composite(colors, {&PanelColors::window, &PanelColors::panelOutline});
    const QImage image = view->renderImage();
    const int middle = image.height() / 2;
    // One step per channel is allowed, since blending in the renderer and in composite() may round
    // differently.
    const auto near = [](const QColor& a, const QColor& b) {
        return qAbs(a.red() - b.red()) <= 1 && qAbs(a.green() - b.green()) <= 1 &&
               qAbs(a.blue() - b.blue()) <= 1;
    };
    // Sampled at half the height, away from the corners. Columns 0 and width − 1 must be outline,
    // and column 3 already the plain fill, which keeps the outline thin.
    EXPECT_TRUE(near(image.pixelColor(0, middle), outline))
        << image.pixelColor(0, middle).name().toStdString();
    EXPECT_TRUE(near(image.pixelColor(image.width() - 1, middle), outline));
    EXPECT_TRUE(near(image.pixelColor(3, middle), colors.window));

    int dismissed = 0;
    QObject::connect(view->presenter(), &PanelPresenter::dismissRequested, [&] { ++dismissed; });
    QQuickItem* root = view->rootObject();
    const int height = root->height();
    // The margin is added on both sides: 360 + 2 × 18 = 396 wide. The surface keeps its 360 and
    // moves to (18, 18), so items must be located through the scene and not by the positions they
    // had before.
    view->setShadowMargin(18);
    ASSERT_TRUE(waitUntilSettled(*view));
    EXPECT_EQ(view->width(), 360 + 2 * 18);
    EXPECT_EQ(root->height(), height + 2 * 18);
    QQuickItem* surface = findItem(root, QStringLiteral("vantor.surface"));
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(surface->position(), QPointF(18, 18));
    EXPECT_EQ(surface->width(), 360);

    // On the panel nothing happens; on its shadow it goes away.
    QQuickItem* mascot = findItem(root, QStringLiteral("vantor.mascot"));
    ASSERT_NE(mascot, nullptr);
    click(view.get(), mascot);
    EXPECT_EQ(dismissed, 0);
    // x = 6 lies inside the 18 px margin, at half the height, and so on the left shadow.
    const QPointF shadow(6, root->height() / 2);
    QMouseEvent press(QEvent::MouseButtonPress, shadow, view->mapToGlobal(shadow), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    // Only the press is sent: the panel asks to be dismissed on the press and does not wait for
    // the release.
    QCoreApplication::sendEvent(view.get(), &press);
    EXPECT_EQ(dismissed, 1);
}

TEST_F(PanelViewTest, ToolTipsAreDrawnAsThePanelsOwnPopupsWhenThePointerRests) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    auto view = makeView(model);
    QQuickItem* button = findItem(view->rootObject(), QStringLiteral("vantor.loginItem"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.toolTip")), nullptr)
        << "made only when the pointer comes";

    // A move without any button is what makes the pointer hover. It is sent straight to the
    // window, at the centre of the button in scene coordinates.
    const QPointF point = button->mapToScene(QPointF(button->width() / 2, button->height() / 2));
    QMouseEvent move(QEvent::MouseMove, point, view->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(view.get(), &move);
    QObject* tip = view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.toolTip"));
    ASSERT_NE(tip, nullptr) << "made as the pointer comes";
    // Read right after sendEvent(), before the event loop has run again, so no timer of the tip
    // can have fired yet.
    EXPECT_FALSE(tip->property("visible").toBool()) << "shown at once, before the pointer rested";
    // The tip is looked up again on each turn instead of trusting the pointer found before the
    // wait. findChild() is used because a popup is an object beside the item tree that findItem()
    // walks.
    ASSERT_TRUE(waitFor([&] {
        tip = view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.toolTip"));
        return tip && tip->property("opened").toBool();
    }));
    EXPECT_EQ(tip->property("text").toString(), QStringLiteral("开启或关闭 Vantor 的开机自动启动"));
    QQuickItem* background = tip->property("background").value<QQuickItem*>();
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->property("color").value<QColor>(), panelColors(ColorScheme::light).popupFill);
}

TEST_F(PanelViewTest, StatusScreenShowsTheBranchThatWins) {
    struct Case {
        bool needsSetupMissing;
        bool pairing;
        bool credentials;
        const char* branch;
    };
    // Each line drops the flag that won in the line before, so that the four together give the
    // full order: setup, pairing, paired, unpaired.
    const Case cases[] = {
        {true, true, true, "vantor.branch.setup"},
        {false, true, true, "vantor.branch.pairing"},
        {false, false, true, "vantor.branch.paired"},
        {false, false, false, "vantor.branch.unpaired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.branch);
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("unpaired"));
        if (c.needsSetupMissing) {
            // One component that is not installed is enough for the setup branch, even with
            // pairing under way and credentials present.
            DependencySnapshot dependencies = model.dependencies();
            dependencies.git = InstallationState::missing();
            model.setDependencies(dependencies);
        }
        model.setIsPairing(c.pairing);
        model.setCredentialsExist(c.credentials);
        // Made after the flags are set, so each case checks the first showing of a branch and not
        // a change from one to another.
        auto view = makeView(model);
        QQuickItem* root = view->rootObject();
        for (const char* branch : {"vantor.branch.setup", "vantor.branch.pairing", "vantor.branch.paired",
                                   "vantor.branch.unpaired"}) {
            // A branch that was never built and one that is built but hidden both count as not
            // shown, because shown() accepts the null that findItem() returns.
            EXPECT_EQ(shown(findItem(root, QLatin1String(branch))), qstrcmp(branch, c.branch) == 0) << branch;
        }
        // The pairing card exists only in the pairing branch.
        EXPECT_EQ(findItem(root, QStringLiteral("vantor.pairingCode")) != nullptr,
                  qstrcmp(c.branch, "vantor.branch.pairing") == 0);
    }
}

// Checks both ends of the click, the call the model receives and the copied() state it then
// reports, and after that the font of the digits.
TEST_F(PanelViewTest, ClickingTheCodeButtonCopiesTheCode) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("pairing"));
    auto view = makeView(model);
    QQuickItem* button = findItem(view->rootObject(), QStringLiteral("vantor.pairingCode"));
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->property("text").toString(), QString()); // the label is the boxes, not a text
    click(view.get(), button);
    EXPECT_TRUE(model.calls.contains(QStringLiteral("copyCode")));
    EXPECT_TRUE(model.copied());

    // The digits stand in the monospace font the setup installs, not whatever "monospace" means here.
    QQuickItem* digit = findItem(view->rootObject(), QStringLiteral("vantor.codeDigit"));
    ASSERT_NE(digit, nullptr);
    // QFontInfo tells which font was really matched, while QFont would only repeat the family
    // asked for. The test therefore needs Noto Sans Mono CJK SC to be installed.
    const QFontInfo digitFont(digit->property("font").value<QFont>());
    EXPECT_EQ(digitFont.family(), QStringLiteral("Noto Sans Mono CJK SC"));
    const QFontMetricsF metrics(digit->property("font").value<QFont>());
    // In a fixed-width font the narrow 1 and the wide 8 advance by the same amount.
    EXPECT_EQ(metrics.horizontalAdvance(QLatin1Char('1')), metrics.horizontalAdvance(QLatin1Char('8')));
}

TEST_F(PanelViewTest, ModelTextIsShownAsPlainText) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("error"));
    model.setStatusMessage(QStringLiteral("<img src=\"file:///etc/passwd\">"));
    auto view = makeView(model);
    QQuickItem* banner = findItem(view->rootObject(), QStringLiteral("vantor.errorText"));
    ASSERT_NE(banner, nullptr);
    // The text property holds the same string in any format, so equality alone does not show how
    // it is drawn; the format is checked as well. Under the default, AutoText, a string that looks
    // like markup is rendered as rich text.
    EXPECT_EQ(banner->property("text").toString(), model.errorMessage().value_or(QString()));
    EXPECT_EQ(banner->property("textFormat").toInt(), 0 /* Text.PlainText */);
    QQuickItem* statusLine = findItem(view->rootObject(), QStringLiteral("vantor.statusLine"));
    ASSERT_NE(statusLine, nullptr);
    EXPECT_EQ(statusLine->property("text").toString(), model.statusMessage());
    EXPECT_EQ(statusLine->property("textFormat").toInt(), 0);
}

TEST_F(PanelViewTest, EmptyErrorMessageStillShowsTheBanner) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("unpaired"));
    auto view = makeView(model);
    // Hidden at first, so that its appearance below can only come from the message set in between.
    EXPECT_FALSE(shown(findItem(view->rootObject(), QStringLiteral("vantor.errorBanner"))));
    model.setErrorMessage(QString(QLatin1String("")));
    EXPECT_TRUE(
        waitFor([&] { return shown(findItem(view->rootObject(), QStringLiteral("vantor.errorBanner"))); }));
}

TEST_F(PanelViewTest, PermissionsScreenHidesHeaderAndFooterAndRefreshesOnAppearing) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("permissions"));
    // Any message will do; it is there to show that the banner stays on a screen that has neither
    // header nor footer.
    model.setErrorMessage(QStringLiteral("x"));
    auto view = makeView(model);
    QQuickItem* root = view->rootObject();
    // The header must not exist at all here, while for the footer being hidden is enough.
    EXPECT_EQ(findItem(root, QStringLiteral("vantor.header")), nullptr);
    EXPECT_FALSE(shown(findItem(root, QStringLiteral("vantor.footer"))));
    EXPECT_TRUE(shown(findItem(root, QStringLiteral("vantor.errorBanner"))));
    EXPECT_TRUE(model.calls.contains(QStringLiteral("refreshPermissions")));
}

// Every row either does something the user sees or is no control at all.
TEST_F(PanelViewTest, PermissionRowsActOrShowTheirState) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("permissions"));
    // The snapshot is edited so that its rows cover each kind: a request to the model, a grant in
    // place, a page to open, and a denied permission with a reason but nothing to press.
    PermissionSnapshot snapshot = PanelPreviewModel::fullPermissionSnapshot(1); // automation can be asked
    for (PermissionItem& item : snapshot.items) {
        if (item.id == QLatin1String("notifications")) {
            item.state = PermissionState::denied;
            item.reason = QStringLiteral("桌面没有通知服务");
        } else if (item.id == QLatin1String("localNetwork")) {
            item.settingsUrl = QUrl(QStringLiteral("https://settings.invalid/network"));
        }
    }
    model.setPermissions(snapshot);
    auto view = makeView(model);
    QList<QUrl> opened;
    // Takes the place of the desktop's opener: it notes the address and reports failure, so no
    // page opens and the error path runs.
    view->presenter()->setUrlOpener([&](const QUrl& url) {
        opened << url;
        return false; // no handler for it on this desktop
    });
    // A short delay lets the refresh that follows a visit to the settings arrive well within the 2
    // s that waitFor() allows.
    view->presenter()->setSettingsRefreshDelayMs(20);
    QQuickItem* root = view->rootObject();
    // Each row has two possible ends, an action button and a state label under separate names; the
    // checks below want one of them shown and the other not.
    const auto button = [&](const char* id) {
        return findItem(root, QStringLiteral("vantor.permissionAction.") + QLatin1String(id));
    };
    const auto label = [&](const char* id) {
        return findItem(root, QStringLiteral("vantor.permissionState.") + QLatin1String(id));
    };

    struct Case {
        const char* id;
        const char* text;
        const char* call; // what a click asks of the model at once; empty: nothing
    };
    const Case buttons[] = {
        {"automation", "请求授权", "requestAutomationAuthorization"},
        {"loginItem", "去授权", "enableLoginItem"}, // granted in place, like the footer's switch
        {"localNetwork", "无法检测", ""},           // opens its page
    };
    for (const Case& c : buttons) {
        SCOPED_TRACE(c.id);
        ASSERT_TRUE(shown(button(c.id)));
        EXPECT_FALSE(shown(label(c.id)));
        EXPECT_EQ(button(c.id)->property("text").toString(), QString::fromUtf8(c.text));
        // Cleared before each click, so the comparison covers exactly what this click asked for.
        // For localNetwork the list is still empty at that point, as its refresh comes only after
        // the delay of 20 ms.
        model.calls.clear();
        click(view.get(), button(c.id));
        EXPECT_EQ(model.calls, *c.call ? QStringList{QLatin1String(c.call)} : QStringList{});
    }

    // The page could not be opened: the banner says so, and the permissions are still read again.
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://settings.invalid/network"))});
    EXPECT_EQ(model.errorMessage(), QStringLiteral("无法打开链接：https://settings.invalid/network"));
    EXPECT_TRUE(waitFor([&] { return model.calls.contains(QStringLiteral("refreshPermissions")); }));

    // Nothing to open for notifications here: its state and the reason, and no button.
    EXPECT_FALSE(shown(button("notifications")));
    ASSERT_TRUE(shown(label("notifications")));
    // Collects only visible texts, so a reason that exists in a hidden item does not count.
    const QStringList texts = shownTexts(root);
    EXPECT_TRUE(texts.contains(QStringLiteral("未授权")));
    // The reason is shown after keepPhrasesTogether() has treated it, so the expected text has to
    // pass through the same function; the raw string need not match.
    EXPECT_TRUE(texts.contains(PanelLogic::keepPhrasesTogether(QStringLiteral("桌面没有通知服务"))));
    // A permission's parts, each with its state.
    EXPECT_TRUE(texts.contains(QStringLiteral("Terminal · 未授权")));
}

TEST_F(PanelViewTest, AGuideThatCannotBeOpenedShowsInTheBanner) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("environment-check"));
    auto view = makeView(model);
    // Reports that nothing could open the address, which sends the click below down the error
    // path.
    view->presenter()->setUrlOpener([](const QUrl&) { return false; });
    QQuickItem* guide = nullptr;
    // Searches by object ownership, not along the visual tree as findItem() does. If several items
    // carry the name, the last one is kept.
    for (QQuickItem* item : view->rootObject()->findChildren<QQuickItem*>()) {
        if (item->objectName() == QStringLiteral("vantor.codexGuide"))
            guide = item;
    }
    ASSERT_NE(guide, nullptr);
    click(view.get(), guide);
    EXPECT_EQ(model.errorMessage(), QStringLiteral("无法打开链接：") + PanelLogic::codexGuideUrl());
}

// Changes from the status to the setup screen once without and once with motion, and counts the
// pages in each frame on the way. The end state is the same in both runs, so only the frames in
// between can tell a fade from a swap.
TEST_F(PanelViewTest, ScreenChangeFadesOrSwapsAtOnceWithReducedMotion) {
    for (const bool reduceMotion : {true, false}) {
        SCOPED_TRACE(reduceMotion);
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("unpaired"));
        auto view = makeView(model, reduceMotion);
        QQuickItem* root = view->rootObject();
        QQuickItem* screens = findItem(root, QStringLiteral("vantor.screens"));
        ASSERT_NE(screens, nullptr);
        // How many pages each frame drew: both during a fade, one on either side of a swap.
        std::vector<int> drawn;
        // Emitted once for each frame, after the items have been handed to the scene graph, so the
        // counts describe the frames really drawn, however many there are.
        QObject::connect(view.get(), &QQuickWindow::afterSynchronizing, view.get(), [&] {
            // The page being readied is drawn too faint to see: it does not count.
            const auto* readying = screens->property("readying").value<QQuickItem*>();
            int pages = 0;
            for (QQuickItem* loader : screens->childItems())
                pages += loader->property("item").value<QQuickItem*>() && loader != readying &&
                                 loader->opacity() > 0
                             ? 1
                             : 0;
            drawn.push_back(pages);
        });
        model.selectScreen(Screen::setup);
        // The old page stays for as long as the change lasts, so its absence marks the end and no
        // fixed time has to be waited.
        ASSERT_TRUE(waitFor([&] { return findItem(root, QStringLiteral("vantor.statusScreen")) == nullptr; }))
            << "the old screen is gone once the change is over";
        ASSERT_TRUE(waitUntilSettled(*view));
        EXPECT_NE(findItem(root, QStringLiteral("vantor.setupScreen")), nullptr);
        // A frame with two pages must occur with motion and must not occur without it: the left
        // side is true exactly when at least one such frame was counted.
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), 2) > 0, !reduceMotion);
        // In neither run may a frame come out blank, with the old page gone and the new one not
        // there yet.
        EXPECT_EQ(std::count(drawn.begin(), drawn.end(), 0), 0);
    }
}

TEST_F(PanelViewTest, BackButtonReturnsToStatus) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("environment-check"));
    auto view = makeView(model);
    QQuickItem* back = findItem(view->rootObject(), QStringLiteral("vantor.back"));
    ASSERT_NE(back, nullptr);
    click(view.get(), back);
    // The recorded call shows which way the button took, and the screen's name that the model
    // followed it.
    EXPECT_TRUE(model.calls.contains(QStringLiteral("selectScreen:status")));
    EXPECT_EQ(model.screenName(), QStringLiteral("status"));
}

TEST_F(PanelViewTest, EveryScreenOfTheTableShowsWithItsChromeAndEscLeadsBack) {
    // Ties each screen to the object name of its page. A screen added to screenTable needs an
    // entry here too.
    const QMap<Screen, const char*> screenObjects{{Screen::status, "vantor.statusScreen"},
                                                  {Screen::setup, "vantor.setupScreen"},
                                                  {Screen::permissions, "vantor.permissionsScreen"}};
    for (const ScreenEntry& entry : screenTable) {
        SCOPED_TRACE(entry.name);
        PanelPreviewModel model;
        model.applyPreviewState(QStringLiteral("paired"));
        model.setScreen(entry.id);
        auto view = makeView(model);
        view->requestActivate();
        QQuickItem* root = view->rootObject();
        EXPECT_TRUE(shown(findItem(root, QLatin1String(screenObjects.value(entry.id)))));
        // A screen that stands alone shows neither header nor footer; the others show both. The
        // table decides, so no screen is named here.
        EXPECT_EQ(shown(findItem(root, QStringLiteral("vantor.header"))), !entry.standsAlone);
        EXPECT_EQ(shown(findItem(root, QStringLiteral("vantor.footer"))), !entry.standsAlone);

        model.calls.clear();
        pressKey(view.get(), Qt::Key_Escape);
        // Escape leads to the entry's back screen; a screen without one stays where it is.
        EXPECT_EQ(model.screen(), entry.back.value_or(entry.id));
        // The wait looks for the status screen by name, so it holds for entries whose way back
        // leads there.
        if (entry.back) {
            EXPECT_TRUE(
                waitFor([&] { return shown(findItem(root, QStringLiteral("vantor.statusScreen"))); }));
        }
    }
}

// Clicks the switch twice, on to off and back again. The preview state starts with it on, which is
// why the first click must give false.
TEST_F(PanelViewTest, SleepSwitchFlipsAndUpdatesTheAssertion) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    auto view = makeView(model);
    QQuickItem* sleepSwitch = findItem(view->rootObject(), QStringLiteral("vantor.sleepSwitch"));
    ASSERT_NE(sleepSwitch, nullptr);
    click(view.get(), sleepSwitch);
    EXPECT_FALSE(model.preventSleep());
    // The calls are not cleared between the clicks, so the count runs on: 1 here, 2 at the end.
    EXPECT_EQ(model.calls.count(QStringLiteral("updateSleepAssertion")), 1);
    ASSERT_TRUE(waitUntilSettled(*view)); // the rows were rebuilt: the new ones laid out
    // Looked up again, because the pointer from before belongs to a row that has been replaced.
    sleepSwitch = findItem(view->rootObject(), QStringLiteral("vantor.sleepSwitch"));
    ASSERT_NE(sleepSwitch, nullptr);
    click(view.get(), sleepSwitch);
    EXPECT_TRUE(model.preventSleep());
    EXPECT_EQ(model.calls.count(QStringLiteral("updateSleepAssertion")), 2);
}

TEST_F(PanelViewTest, ReplaceAccountQuestionFollowsTheModelFlag) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    auto view = makeView(model);
    // Finds the dialog by ownership, since a popup is not part of the visual item tree. It is
    // called again after the flag is set, because the dialog does not exist before that.
    const auto findDialog = [&] {
        return view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.replaceAccountDialog"));
    };
    EXPECT_EQ(findDialog(), nullptr) << "built only when the question first comes up";

    model.setAccountReplacementPending(true);
    // No event loop runs between setting the flag and this search: the dialog is built as the flag
    // changes, and only its opening takes time.
    QObject* dialog = findDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));

    // Dismissing it in any way clears the flag and starts nothing.
    QMetaObject::invokeMethod(dialog, "reject");
    EXPECT_TRUE(waitFor([&] { return !model.isAccountReplacementPending(); }));
    EXPECT_FALSE(model.calls.contains(QStringLiteral("startPairing")));

    model.setAccountReplacementPending(true);
    // The same dialog object opens a second time, so the pointer found above still serves.
    EXPECT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    // A function declared in QML takes its untyped parameters as QVariant, so the bool has to be
    // passed as one for the call to be found. Both results are checked without a wait, since
    // answer() clears the flag and starts pairing before it returns.
    QMetaObject::invokeMethod(dialog, "answer", Q_ARG(QVariant, true));
    EXPECT_FALSE(model.isAccountReplacementPending());
    EXPECT_TRUE(model.calls.contains(QStringLiteral("startPairing")));
}

// Works on a presenter and a model without a window. The recorded calls are compared as whole
// lists, which also fixes their order: the system state first, the permissions after it and only
// outside the preview.
TEST_F(PanelViewTest, PanelRefreshSkipsPermissionsInThePreview) {
    VantorMac::PanelPresenter presenter;
    PanelPreviewModel model;
    presenter.setModel(&model);
    model.setUiPreviewEnabled(true);
    presenter.refresh();
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("refreshSystemState")});
    model.calls.clear();
    model.setUiPreviewEnabled(false);
    presenter.refresh();
    EXPECT_EQ(model.calls,
              (QStringList{QStringLiteral("refreshSystemState"), QStringLiteral("refreshPermissions")}));
}

// A tall shadow is filled without QPainter, whose raster engine would spread the fill over a pool of threads
// that then linger for half a minute.
TEST(SoftShadow, FillsTheRoundedShapeAtEveryScaleWithoutStartingThreads) {
    using VantorMac::SoftShadowItem;
    // Linux lists each thread of a process as a directory under /proc/self/task, so the number of
    // entries is the number of threads alive.
    const auto threadCount = [] {
        return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    };
    const qsizetype threadsBefore = threadCount();
    const QColor color(0, 0, 0, 200);
    for (const qreal dpr : {1.0, 2.0}) {
        SCOPED_TRACE(dpr);
        // Spread 10, corner radius 40, no blur: the shape runs from 10 to 290 across and from 10
        // to 390 down, with hard edges.
        const QImage image = SoftShadowItem::shadowImage(QSizeF(300, 400), dpr, 10, 40, 0, color);
        ASSERT_EQ(image.size(), (QSizeF(300, 400) * dpr).toSize());
        EXPECT_EQ(image.devicePixelRatio(), dpr);
        const auto alphaAt = [&](int x, int y) {
            return qAlpha(image.pixel(qRound(x * dpr), qRound(y * dpr)));
        };
        // The top left corner is an arc of radius 40 around (50, 50). The point (12, 12) is 38
        // away on both axes, 53.7 in all, and so outside; (30, 30) is 28.3 away and inside. Points
        // are given in logical pixels, and alphaAt() scales them to the image.
        const struct {
            int x, y, alpha;
        } points[] = {
            {150, 200, 200}, // inside
            {5, 200, 0},     // in the spread around the shape
            {11, 200, 200},  // just inside a straight edge
            {12, 12, 0},     // cut off by a corner's curve
            {30, 30, 200},   // inside that curve
        };
        for (const auto& p : points)
            EXPECT_EQ(alphaAt(p.x, p.y), p.alpha) << p.x << "," << p.y;
    }
    // Blurred, an edge fades from about half across it, and the inside keeps the colour.
    const QImage soft = SoftShadowItem::shadowImage(QSizeF(300, 400), 1, 20, 10, 16, color);
    // The edge lies at x = 20, the spread, where about half of the 200 should be left: 60 to 140
    // brackets 100. At x = 0, a full spread further out, next to nothing may remain.
    EXPECT_EQ(qAlpha(soft.pixel(150, 200)), 200);
    EXPECT_GT(qAlpha(soft.pixel(20, 200)), 60);
    EXPECT_LT(qAlpha(soft.pixel(20, 200)), 140);
    EXPECT_LT(qAlpha(soft.pixel(0, 200)), 8);
    // A thread pool keeps its idle threads for a while, so threads started by any of the images
    // above would still be listed now.
    EXPECT_EQ(threadCount(), threadsBefore);
}

// The shadow of a card as tall as the screen, painted anew as the card changes size, is stretched from a
// small one along its straight edges: pixel for pixel what computing each pixel gives, at every scale.
TEST(SoftShadow, ALargeShadowIsStretchedFromASmallOneToTheSamePixels) {
    using VantorMac::SoftShadowItem;
    const QColor color(0, 0, 0, 51);
    // Each size includes the spread on both sides; the first is the 360 px panel with 18 px of
    // shadow left and right, 396. The last case is too small to be stretched and has to give equal
    // pixels all the same.
    const struct {
        QSizeF size;
        qreal dpr, spread, corner, blur;
    } cases[] = {
        {{396, 1053}, 1, 18, 12, 14},                                // the panel's, beside a top bar
        {{396, 1053}, 1.5, 18, 12, 14},                              // at a fractional scale
        {{396, 700}, 2, 18, 12, 14},    {{328, 180}, 1, 14, 10, 12}, // a menu's
        {{300, 90}, 1, 14, 10, 12},                                  // too small to stretch
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.size.width()) + "x" + std::to_string(c.size.height()) + " at " +
                     std::to_string(c.dpr));
        // shadowImage() may stretch a small shadow, while blurredShadow() computes the whole size.
        // Both get the same arguments, so any difference comes from the stretching.
        const QImage stretched =
            SoftShadowItem::shadowImage(c.size, c.dpr, c.spread, c.corner, c.blur, color);
        const QImage computed =
            SoftShadowItem::blurredShadow(c.size, c.dpr, c.spread, c.corner, c.blur, color);
        // 1053 × 1.5 is 1579.5, so the fractional case also checks that both functions round the
        // size alike.
        ASSERT_EQ(stretched.size(), computed.size());
        EXPECT_EQ(stretched.devicePixelRatio(), computed.devicePixelRatio());
        // An exact comparison without tolerance: one pixel that differs by a single step fails it.
        EXPECT_TRUE(stretched == computed);
    }
}

// Uses the item on its own, without a window. setSource() settles at once whether the fallback is
// shown, so there is nothing to wait for between the three sources.
TEST_F(PanelViewTest, MascotFallsBackToTheComputerSymbol) {
    VantorMac::MascotImageItem mascot;
    mascot.setSource(QStringLiteral(":/vantor/Mascot.webp"));
    EXPECT_FALSE(mascot.showsFallback());
    // A path that names no resource, as opposed to the one below, which exists but cannot be
    // decoded as a picture.
    mascot.setSource(QStringLiteral(":/vantor/NoSuchPicture.webp"));
    EXPECT_TRUE(mascot.showsFallback());
    // A file that is not a picture.
    mascot.setSource(QStringLiteral(":/qt-project.org/imports/Vantor/Panel/Panel.qml"));
    EXPECT_TRUE(mascot.showsFallback());
}

TEST_F(PanelViewTest, MascotIsFittedToItsFrameOnceAndPaintedAsAPlainCopy) {
    using VantorMac::MascotImageItem;
    // Thirds of red, green and blue side by side: what the crop keeps shows in the result.
    QImage thirds(300, 200, QImage::Format_RGB32);
    QPainter stripes(&thirds);
    stripes.fillRect(0, 0, 100, 200, Qt::red);
    stripes.fillRect(100, 0, 100, 200, Qt::green);
    stripes.fillRect(200, 0, 100, 200, Qt::blue);
    // The painter is ended before the image is read below, as it must let go of the image first.
    stripes.end();
    for (const qreal dpr : {1.0, 2.0}) {
        SCOPED_TRACE(dpr);
        const QImage image = MascotImageItem::fitted(thirds, QSizeF(40, 40), dpr);
        ASSERT_EQ(image.size(), QSize(40, 40) * dpr);
        EXPECT_EQ(image.devicePixelRatio(), dpr);
        // Scaled to 60 × 40 and cut to the middle 40: 10 of red, 20 of green, 10 of blue.
        const int y = qRound(20 * dpr);
        // The samples at 4, 20 and 36 lie well inside the bands 0 to 10, 10 to 30 and 30 to 40,
        // clear of the seams, where scaling blends two colours; that is why exact colours can be
        // expected.
        EXPECT_EQ(QColor(image.pixel(qRound(4 * dpr), y)), QColor(Qt::red));
        EXPECT_EQ(QColor(image.pixel(qRound(20 * dpr), y)), QColor(Qt::green));
        EXPECT_EQ(QColor(image.pixel(qRound(36 * dpr), y)), QColor(Qt::blue));
        // The corners are cut along a curve of radius 0.4 × 40 = 16.
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
        // The corner's arc has its centre at (16, 16). From there (6, 6) is 14.1 away, less than
        // 16, and is kept; (2, 2) is 19.8 away and is cut.
        EXPECT_EQ(qAlpha(image.pixel(qRound(6 * dpr), qRound(6 * dpr))), 255);
        EXPECT_EQ(qAlpha(image.pixel(qRound(2 * dpr), qRound(2 * dpr))), 0);
    }
    // No picture, or a frame without width, gives a null image instead of a division by zero or an
    // empty canvas.
    EXPECT_TRUE(MascotImageItem::fitted(QImage(), QSizeF(40, 40), 1).isNull());
    EXPECT_TRUE(MascotImageItem::fitted(thirds, QSizeF(0, 40), 1).isNull());

    // The real picture and the symbol in its stead, painted as the panel paints them: the painter scales and
    // clips nothing, so at this size no pool of threads starts for them.
    const auto threadCount = [] {
        return QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    };
    // Counted only here, after the painting and scaling above, because the promise concerns how
    // the item loads and paints itself.
    const qsizetype threadsBefore = threadCount();
    MascotImageItem mascot;
    mascot.setSource(QStringLiteral(":/vantor/Mascot.webp"));
    mascot.setSize(QSizeF(40, 40));
    QImage canvas(40, 40, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    // Clears the canvas before each painting, so that nothing of the previous picture shows
    // through where the new one is transparent.
    const auto paint = [&] {
        canvas.fill(Qt::transparent);
        QPainter painter(&canvas);
        // As the scene graph hands a smooth item its painter.
        painter.setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform);
        mascot.paint(&painter);
    };
    paint();
    EXPECT_EQ(qAlpha(canvas.pixel(20, 20)), 255);
    EXPECT_EQ(qAlpha(canvas.pixel(0, 0)), 0); // outside the rounded frame
    mascot.setSource(QStringLiteral(":/vantor/NoSuchPicture.webp"));
    mascot.setFallbackColor(Qt::red);
    paint();
    // Kept as a copy of its own, because the canvas is painted over before the two are compared.
    const QImage symbol = canvas.copy();
    EXPECT_EQ(qAlpha(symbol.pixel(0, 0)), 0);
    mascot.setFallbackColor(Qt::blue); // the symbol follows the colour
    paint();
    EXPECT_NE(canvas, symbol);
    EXPECT_EQ(threadCount(), threadsBefore);
}

TEST_F(PanelViewTest, QrCodeIsScaledByWholeModules) {
    using VantorMac::CrispImageItem;
    // 33 modules in 200 px: 6 px each, centred.
    EXPECT_EQ(CrispImageItem::targetRect(QSize(33, 33), QSize(200, 200)), QRect(1, 1, 198, 198));
    // 200 / 41 is 4.9, so each module gets 4 px: 164 px in all, with (200 − 164) / 2 = 18 on each
    // side. Modules of unequal width, which a plain fit would give, are what this avoids.
    EXPECT_EQ(CrispImageItem::targetRect(QSize(41, 41), QSize(200, 200)), QRect(18, 18, 164, 164));
    // 400 / 41 gives 9 px a module and 369 px in all. The 31 px left over do not halve evenly, and
    // the position is rounded down to 15.
    EXPECT_EQ(CrispImageItem::targetRect(QSize(41, 41), QSize(400, 400)), QRect(15, 15, 369, 369));
    // Larger than the frame: fitted instead.
    EXPECT_EQ(CrispImageItem::targetRect(QSize(250, 250), QSize(200, 200)).size(), QSize(200, 200));
    EXPECT_TRUE(CrispImageItem::targetRect(QSize(), QSize(200, 200)).isEmpty());
}

TEST_F(PanelViewTest, EverySymbolThePanelUsesResolves) {
    // Kept by hand: a symbol newly used in the panel has to be added here to be covered.
    const QStringList symbols{"desktopcomputer",
                              "checkmark",
                              "checkmark.circle",
                              "exclamationmark.circle",
                              "exclamationmark.triangle.fill",
                              "exclamationmark.shield",
                              "clock",
                              "waveform.path",
                              "terminal",
                              "sparkles",
                              "moon",
                              "cloud",
                              "iphone",
                              "arrow.down.circle",
                              "arrow.2.squarepath",
                              "xmark",
                              "plus",
                              "doc.text",
                              "shield.checkered",
                              "chevron.left",
                              "arrow.triangle.branch",
                              "wrench.and.screwdriver",
                              "hammer",
                              "externaldrive",
                              "gearshape.2",
                              "wrench",
                              "key",
                              "power",
                              "hand.point.up",
                              "display",
                              "wifi",
                              "bell",
                              "switch.2",
                              "info.circle",
                              "ellipsis"};
    for (const QString& symbol : symbols) {
        // Pure red, so that any other colour left in the symbol shows up in a channel that should
        // be full or empty.
        const QImage image = VantorMac::renderPanelIcon(symbol, QColor(255, 0, 0), QSize(24, 24));
        ASSERT_FALSE(image.isNull()) << symbol.toStdString();
        int inked = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                // pixelColor() returns the colour without the alpha multiplied in, so a
                // half-covered pixel at an edge still reads 255 in red.
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() > 0) {
                    ++inked;
                    // Tinted: only the requested colour, at whatever coverage.
                    EXPECT_EQ(pixel.red(), 255) << symbol.toStdString();
                    EXPECT_EQ(pixel.green(), 0);
                }
            }
        }
        // Asked for at 24 × 24, 576 pixels; more than 10 with ink tells a drawn symbol from an
        // image that is valid but blank.
        EXPECT_GT(inked, 10) << symbol.toStdString();
    }
    // An unknown name must give a null image and not a blank one, so that a caller can tell the
    // two apart.
    EXPECT_TRUE(
        VantorMac::renderPanelIcon(QStringLiteral("no.such.symbol"), Qt::black, QSize(16, 16)).isNull());
}

// The button belongs to the pairing branch, and that branch closes in the middle of the button's
// own click, as soon as pairing is cancelled. The second half of the click, starting anew, must
// still run.
TEST_F(PanelViewTest, RegenerateCancelsThenStartsEvenWhenTheBranchCloses) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("pairing"));
    auto view = makeView(model);
    // Cancelling ends the pairing window at once, as the real model does.
    QObject::connect(&model, &PanelPreviewModel::changed, &model, [&model] {
        // Acts only while cancelPairing is the latest call and pairing is still on. The second
        // condition ends the recursion, since setIsPairing() makes the model report a change
        // again.
        if (model.calls.endsWith(QStringLiteral("cancelPairing")) && model.isPairing()) {
            model.setIsPairing(false);
        }
    });
    QQuickItem* regenerate = findItem(view->rootObject(), QStringLiteral("vantor.regenerate"));
    ASSERT_NE(regenerate, nullptr);
    click(view.get(), regenerate);
    // mid() leaves out the calls made while the panel was shown. What remains must be exactly
    // these two: nothing between them and nothing after.
    EXPECT_EQ(model.calls.mid(model.calls.indexOf(QStringLiteral("cancelPairing"))),
              (QStringList{QStringLiteral("cancelPairing"), QStringLiteral("startPairing")}));
}

TEST_F(PanelViewTest, ComingOnScreenRefreshesTheModel) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    model.setUiPreviewEnabled(false);
    // Built directly and not through makeView(), which would show it: the next line needs a view
    // that exists but has not come on screen.
    PanelView view(&model);
    EXPECT_TRUE(model.calls.isEmpty());
    view.show();
    // Only the first two calls are compared, as the screens may ask for more once they are shown.
    EXPECT_EQ(model.calls.mid(0, 2),
              (QStringList{QStringLiteral("refreshSystemState"), QStringLiteral("refreshPermissions")}));
    model.calls.clear();
    view.hide();
    view.show();
    // Hiding and showing again counts as coming on screen anew, and must refresh once, not once
    // for each time it was shown before.
    EXPECT_EQ(model.calls.count(QStringLiteral("refreshSystemState")), 1);
}

// Runs the built tool three times in separate processes: a normal state, a state capped by a small
// screen, and a name it does not know. Without the build directory in the environment the test is
// skipped, not failed.
TEST_F(PanelViewTest, RenderToolWritesThePanelAsPng) {
    const QString binaryDir = qEnvironmentVariable("VANTOR_BINARY_DIR");
    if (binaryDir.isEmpty()) {
        GTEST_SKIP() << "VANTOR_BINARY_DIR is not set";
    }
    const QString tool = binaryDir + QStringLiteral("/VantorMac/UI/vantor-panel-render");
    // The process id in the name keeps test runs at the same time from writing to the same
    // picture.
    const QString out = QDir::temp().filePath(
        QStringLiteral("vantor-panel-render-test-%1.png").arg(QCoreApplication::applicationPid()));
    QProcess process;
    process.start(tool, {QStringLiteral("--state"), QStringLiteral("pairing"), QStringLiteral("--out"), out});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    const QImage image(out);
    // Removed as soon as it has been read and before the assertions, so that a failure leaves no
    // file behind and the next run of the tool has to write a new one.
    QFile::remove(out);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.width(), 360);
    EXPECT_GT(image.height(), 400);

    // A small screen caps the permission screen, which then scrolls.
    process.start(tool,
                  {QStringLiteral("--state"), QStringLiteral("permissions"),
                   QStringLiteral("--screen-height"), QStringLiteral("560"), QStringLiteral("--out"), out});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
    // The height is known exactly here, because the permission screen is taller than the 560 px
    // allow: it is cut to the cap, the free height less a margin at the top and the bottom.
    EXPECT_EQ(QImage(out).height(), 560 - 2 * PanelLogic::screenEdgeMargin);
    QFile::remove(out);

    // An unknown state is refused, and nothing is written.
    process.start(tool, {QStringLiteral("--state"), QStringLiteral("nope"), QStringLiteral("--out"), out});
    ASSERT_TRUE(process.waitForFinished(60000));
    EXPECT_NE(process.exitCode(), 0);
    // The picture of the run before was removed above, so a file found now could only come from
    // this refused run.
    EXPECT_FALSE(QFile::exists(out));
}

TEST_F(PanelViewTest, QrModulesAreRecoveredFromAnUpscaledImage) {
    using VantorMac::CrispImageItem;
    // A 21 × 21 pattern with a white border, drawn at 7 px per module with a 3 px margin.
    QImage pattern(21, 21, QImage::Format_RGB32);
    pattern.fill(Qt::white);
    // A fixed seed gives the same pattern in every run. The product wraps at 32 bits, as unsigned
    // arithmetic does, and the module takes bit 16, because the lowest bits of such a generator
    // repeat after a few steps.
    quint32 seed = 12345;
    for (int y = 1; y < 20; ++y) {
        for (int x = 1; x < 20; ++x) {
            seed = seed * 1103515245u + 12345u;
            // The module at (1, 1) is dark whatever the generator gives, so the pattern surely
            // starts one module in from the top left.
            const bool dark = (x == 1 && y == 1) || ((seed >> 16) & 1);
            pattern.setPixel(x, y, dark ? qRgb(0, 0, 0) : qRgb(255, 255, 255));
        }
    }
    // 21 × 7 + 6 = 153 px: the modules and a margin of 3 px on each side, less than half a module.
    QImage drawn(21 * 7 + 6, 21 * 7 + 6, QImage::Format_RGB32);
    drawn.fill(Qt::white);
    for (int y = 0; y < 21 * 7; ++y) {
        // x / 7 and y / 7 are whole divisions, so 7 × 7 pixels in a row and column share one
        // module.
        for (int x = 0; x < 21 * 7; ++x) {
            drawn.setPixel(x + 3, y + 3, pattern.pixel(x / 7, y / 7));
        }
    }
    // 10 px of white surround the dark part, 7 from the pattern's own border and 3 from the
    // margin, which is no multiple of 7. The border must still come back as one module, and the
    // margin must vanish.
    EXPECT_EQ(CrispImageItem::moduleImage(drawn), pattern);
    // Already one pixel per module: unchanged.
    EXPECT_EQ(CrispImageItem::moduleImage(pattern), pattern);

    // The pairing code image the app draws comes back as whole modules that scale to the frame.
    const QImage qr = PanelPreviewModel::qrPlaceholder(QStringLiteral("kivo://terminal?abc"));
    const QImage modules = CrispImageItem::moduleImage(qr);
    ASSERT_FALSE(modules.isNull());
    EXPECT_EQ(modules.width(), modules.height());
    // 21 modules a side is the smallest QR code there is. Fewer than half the width in pixels
    // means that the modules were really found and the image was not handed back as it came.
    EXPECT_GE(modules.width(), 21);
    EXPECT_LT(modules.width(), qr.width() / 2);
    // The remainder is 0 only if each module gets the same whole number of pixels.
    EXPECT_EQ(CrispImageItem::targetRect(modules.size(), QSize(200, 200)).width() % modules.width(), 0);
}

TEST_F(PanelViewTest, MoreMenuOffersTheEntriesOfTheDaemonStateAndUnbindAsks) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired")); // daemon running
    auto view = makeView(model);
    EXPECT_EQ(view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup")), nullptr)
        << "built only when it first opens";
    view->openPopup(QStringLiteral("moreMenu"));
    // Searched for right after openPopup(), without a wait: the menu is built during the call, and
    // only its opening takes time.
    QObject* menu = view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(waitFor([menu] { return menu->property("opened").toBool(); }));
    QMetaObject::invokeMethod(menu, "close");
    // Opens the menu, reads the titles and closes it again, waiting for both steps, so that each
    // call starts from a closed menu and sees the entries of the model's state at that moment.
    const auto visibleTitles = [menu] {
        QMetaObject::invokeMethod(menu, "open");
        EXPECT_TRUE(waitFor([menu] { return menu->property("opened").toBool(); }));
        QStringList titles;
        const int count = menu->property("count").toInt();
        for (int i = 0; i < count; ++i) {
            QQuickItem* item = nullptr;
            // Called by name through the meta-object system, since the menu is known here only as
            // a QObject.
            QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, item), Q_ARG(int, i));
            // Entries that do not suit the daemon's state may still be in the menu but hidden, so
            // only visible ones are listed. A separator has no text and is noted as "-".
            if (item && item->isVisible()) {
                const QString text = item->property("text").toString();
                titles << (text.isEmpty() ? QStringLiteral("-") : text);
            }
        }
        QMetaObject::invokeMethod(menu, "close");
        EXPECT_TRUE(waitFor([menu] { return !menu->property("visible").toBool(); }));
        return titles;
    };
    EXPECT_EQ(visibleTitles(),
              (QStringList{"权限预授权", "环境检查", "-", "重启后台服务", "停止后台服务", "-", "解除绑定…"}));
    model.setDaemonState(DaemonState::external(1));
    // An external daemon can be restarted from here but not stopped, so one entry goes while both
    // separators stay.
    EXPECT_EQ(visibleTitles(),
              (QStringList{"权限预授权", "环境检查", "-", "重启后台服务", "-", "解除绑定…"}));

    // "解除绑定…" only asks; "取消" calls nothing, the destructive button unbinds.
    QQuickItem* unbind = nullptr;
    // The last index is the unbind entry, as the two lists above show. A hidden entry still counts
    // here, which does not matter for the last one.
    QMetaObject::invokeMethod(menu, "itemAt", Q_RETURN_ARG(QQuickItem*, unbind),
                              Q_ARG(int, menu->property("count").toInt() - 1));
    ASSERT_NE(unbind, nullptr);
    model.calls.clear();
    // Emits the entry's signal directly, so that the entry acts without the menu being opened and
    // clicked.
    QMetaObject::invokeMethod(unbind, "triggered");
    QObject* dialog = view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.unbindDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
    QMetaObject::invokeMethod(dialog, "reject");
    EXPECT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
    // Neither asking nor cancelling may reach the model. The list was cleared before the entry was
    // triggered, so it has to be empty here.
    EXPECT_TRUE(model.calls.isEmpty());
    QMetaObject::invokeMethod(unbind, "triggered");
    QMetaObject::invokeMethod(dialog, "answer", Q_ARG(QVariant, true));
    // The whole list is compared: two questions were asked and one was answered, so there is
    // exactly one call.
    EXPECT_EQ(model.calls, QStringList{QStringLiteral("confirmUnbind")});
}

// A stray Return or Enter never runs the destructive choice: "取消" has the focus when a question opens.
TEST_F(PanelViewTest, QuestionsCancelOnEnterAndEscAndActOnlyWhenTheRedButtonIsChosen) {
    struct Question {
        const char* state;
        const char* objectName;
        const char* confirmCall;
    };
    const Question questions[] = {{"unbind-dialog", "vantor.unbindDialog", "confirmUnbind"},
                                  {"replace-account", "vantor.replaceAccountDialog", "startPairing"}};
    struct Keys {
        QList<Qt::Key> keys;
        bool confirms;
    };
    // The first four press a key while "取消" still has the focus; the last two move on to the red
    // button with Tab first. Return and Space thus appear in both groups, and only the focus
    // decides what they do.
    const Keys sequences[] = {{{Qt::Key_Return}, false},
                              {{Qt::Key_Enter}, false},
                              {{Qt::Key_Space}, false},
                              {{Qt::Key_Escape}, false},
                              {{Qt::Key_Tab, Qt::Key_Return}, true},
                              {{Qt::Key_Tab, Qt::Key_Space}, true}};
    for (const Question& question : questions) {
        PanelPreviewModel model;
        model.applyPreviewState(QLatin1String(question.state));
        auto view = makeView(model);
        view->requestActivate();
        // The two questions open in different ways: a preview state that names a popup opens it
        // through the view, and one without a name sets the model's flag.
        const bool replace = model.previewPopup().isEmpty();
        // One view serves all the sequences, so each has to leave the question closed for the next
        // one to open it again.
        for (const Keys& keys : sequences) {
            SCOPED_TRACE(std::string(question.state) + " with " + std::to_string(keys.keys.size()) +
                         " keys, " + std::to_string(int(keys.keys.first())));
            if (replace)
                model.setAccountReplacementPending(true);
            else
                view->openPopup(model.previewPopup());
            QObject* dialog = view->rootObject()->findChild<QObject*>(QLatin1String(question.objectName));
            ASSERT_NE(dialog, nullptr);
            ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }));
            QQuickItem* cancel = nullptr;
            // If several items carry the name, the last one found is used.
            for (QQuickItem* item : dialog->findChildren<QQuickItem*>(QStringLiteral("vantor.dialogCancel")))
                cancel = item;
            ASSERT_NE(cancel, nullptr);
            // The focus arrives only once the dialog is open. A key sent earlier would go to
            // whatever had it before, and the result would say nothing about the question.
            EXPECT_TRUE(waitFor([&] { return cancel->hasActiveFocus(); }));
            model.calls.clear();
            for (const Qt::Key key : keys.keys)
                pressKey(view.get(), key);
            // The question closes whichever button was chosen; what tells the two apart is the
            // call checked next.
            EXPECT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }));
            EXPECT_EQ(model.calls.contains(QLatin1String(question.confirmCall)), keys.confirms);
            EXPECT_FALSE(model.isAccountReplacementPending());
        }
    }
}

TEST_F(PanelViewTest, MoreMenuOpensAboveItsButtonInsideThePanel) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("more-menu"));
    auto view = makeView(model);
    QQuickItem* button = findItem(view->rootObject(), QStringLiteral("vantor.moreMenu"));
    ASSERT_NE(button, nullptr);
    view->openPopup(model.previewPopup());
    QObject* menu = view->rootObject()->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }));

    // The background is the card the user sees, so its edges are measured. Card and button are
    // both mapped to the scene, which makes their rectangles comparable although they have
    // different parents.
    QQuickItem* card = menu->property("background").value<QQuickItem*>();
    ASSERT_NE(card, nullptr);
    const QRectF menuRect = card->mapRectToScene(card->boundingRect());
    const QRectF buttonRect = button->mapRectToScene(button->boundingRect());
    EXPECT_LE(menuRect.bottom(), buttonRect.top()); // never covers its button
    // The right edges of the menu and its button line up, to within a pixel for rounding.
    EXPECT_NEAR(menuRect.right(), buttonRect.right(), 1.0);
    EXPECT_GE(menuRect.top(), 0);
    EXPECT_GE(menuRect.left(), 0);
}

TEST_F(PanelViewTest, HeaderShowsTheStatusMessageAndAReadableSpinnerWhileWorking) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("working"));
    auto view = makeView(model);
    QQuickItem* line = findItem(view->rootObject(), QStringLiteral("vantor.statusLine"));
    QQuickItem* busy = findItem(view->rootObject(), QStringLiteral("vantor.busy"));
    ASSERT_NE(line, nullptr);
    ASSERT_NE(busy, nullptr);
    EXPECT_EQ(line->property("text").toString(), model.statusMessage());
    EXPECT_TRUE(shown(busy));
    // As large as a symbol, not a dot.
    EXPECT_GE(busy->width(), 16);
    EXPECT_GE(busy->height(), 16);

    // The spinner is hidden and not removed, so the pointer found above can still be asked.
    model.setIsWorking(false);
    EXPECT_TRUE(waitFor([&] { return !busy->isVisible(); }));
}

TEST_F(PanelViewTest, LoginItemButtonTogglesOrOpensTheDesktopSettings) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("paired"));
    auto view = makeView(model);
    int settingsRequests = 0;
    QObject::connect(view->presenter(), &VantorMac::PanelPresenter::loginItemSettingsRequested, view.get(),
                     [&] { ++settingsRequests; });
    // The order matters: the requests for the settings are counted over the whole loop, so the one
    // state that raises the count has to come last for the expected 0, 0, 0, 1 to hold.
    const std::pair<const char*, LoginItemStatus> states[] = {
        {"enabled", LoginItemStatus::enabled()},
        {"disabled", LoginItemStatus::disabled()},
        {"unavailable", LoginItemStatus::unavailable(QStringLiteral("failed"))},
        {"requiresApproval", LoginItemStatus::requiresApproval()}};
    for (const auto& [state, status] : states) {
        SCOPED_TRACE(state);
        model.setLoginItem(status);
        model.calls.clear();
        // The button may change its look and size with the state, so the panel settles before the
        // button is looked up and its centre is worked out for the click.
        ASSERT_TRUE(waitUntilSettled(*view));
        QQuickItem* button = findItem(view->rootObject(), QStringLiteral("vantor.loginItem"));
        ASSERT_NE(button, nullptr);
        click(view.get(), button);
        const bool approval = qstrcmp(state, "requiresApproval") == 0;
        // Each click has one of two outcomes and never both: either the model toggles the login
        // item, or the presenter asks for the desktop's settings.
        EXPECT_EQ(model.calls.contains(QStringLiteral("toggleLoginItem")), !approval);
        EXPECT_EQ(settingsRequests, approval ? 1 : 0);
    }
}

TEST_F(PanelViewTest, PermissionsScreenBeforeTheFirstSnapshot) {
    PanelPreviewModel model; // no permission items yet, every component still being checked
    model.setScreen(Screen::permissions);
    auto view = makeView(model);
    QQuickItem* ring = findItem(view->rootObject(), QStringLiteral("vantor.readinessRing"));
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(ring->property("countText").toString(), QString()); // still being read: no count
    // Without any item the share is a plain 0, not the result of a division by zero.
    EXPECT_DOUBLE_EQ(ring->property("progress").toDouble(), 0.0);
    EXPECT_EQ(findItem(view->rootObject(), QStringLiteral("vantor.permissionAction.automation")), nullptr);

    // The snapshot arrives: rows appear without reloading the screen.
    model.setPermissions(PanelPreviewModel::fullPermissionSnapshot(6));
    // The total is 6 because only the required permissions count; the optional ones of the
    // snapshot are left out. The ring is the item found before the snapshot came, which shows that
    // the screen was not built again.
    EXPECT_TRUE(waitFor([&] { return ring->property("countText").toString() == QStringLiteral("6/6"); }));
    EXPECT_DOUBLE_EQ(ring->property("progress").toDouble(), 1.0);
}

TEST_F(PanelViewTest, BecomingActiveRefreshesThePanelAndThePermissionScreen) {
    PanelPreviewModel model;
    model.applyPreviewState(QStringLiteral("permissions"));
    // In the preview a refresh skips the permissions, and the counts below would come out lower.
    model.setUiPreviewEnabled(false);
    auto view = makeView(model);
    model.calls.clear();
    // The signal is emitted by hand in place of a real activation, so the counts do not depend on
    // the platform's window handling. The calls made while showing were cleared just before.
    Q_EMIT view->presenter()->becameActive();
    // The panel refreshes everything, and the permission screen asks once more on its own.
    EXPECT_EQ(model.calls.count(QStringLiteral("refreshSystemState")), 1);
    EXPECT_EQ(model.calls.count(QStringLiteral("refreshPermissions")), 2);

    // Once the permission screen has left the panel, only the panel refreshes.
    model.selectScreen(Screen::status);
    // Waits until the page is gone, not merely until another one shows: for as long as it exists
    // it would still answer the signal and ask a second time.
    ASSERT_TRUE(
        waitFor([&] { return !findItem(view->rootObject(), QStringLiteral("vantor.permissionsScreen")); }));
    model.calls.clear();
    Q_EMIT view->presenter()->becameActive();
    EXPECT_EQ(model.calls.count(QStringLiteral("refreshPermissions")), 1);
}

// The hint under the status card leads to the permission screen however it is pressed.
TEST_F(PanelViewTest, PermissionHintOpensThePermissionScreen) {
    // The four ways to press the hint. Space and Return share one case below and differ only in
    // the key that is sent.
    enum class Press { click, space, returnKey, accessibility };
    for (const char* state : {"unpaired", "paired"}) {
        for (const Press press : {Press::click, Press::space, Press::returnKey, Press::accessibility}) {
            SCOPED_TRACE(std::string(state) + " " + std::to_string(int(press)));
            PanelPreviewModel model;
            model.applyPreviewState(QLatin1String(state)); // git's access unknown: a permission is missing
            auto view = makeView(model);
            view->requestActivate();
            QQuickItem* hint = findItem(view->rootObject(), QStringLiteral("vantor.permissionHint"));
            // Also stops on a null item, for which shown() returns false, before the hint is used
            // below.
            ASSERT_TRUE(shown(hint));
            model.calls.clear();
            switch (press) {
            case Press::click:
                click(view.get(), hint);
                break;
            case Press::space:
            case Press::returnKey:
                // The key is sent to the window, which passes it to the focused item, so the hint
                // needs the focus first. The reason given is the one a user's Tab would bring.
                hint->forceActiveFocus(Qt::TabFocusReason);
                pressKey(view.get(), press == Press::space ? Qt::Key_Space : Qt::Key_Return);
                break;
            case Press::accessibility: {
                // Switched on for this case and off again after it, so that the following cases
                // and tests run without accessibility.
                QAccessible::setActive(true);
                QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(hint);
                ASSERT_NE(iface, nullptr);
                // The press action a screen reader would use. It goes to the item without any
                // mouse or key event, so the hint has to handle it separately.
                iface->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
                QAccessible::setActive(false);
                break;
            }
            }
            // The recorded call shows that the press went through selectScreen(), and the model's
            // screen that the choice took effect.
            EXPECT_TRUE(model.calls.contains(QStringLiteral("selectScreen:permissions")))
                << model.calls.join(QLatin1Char(' ')).toStdString();
            EXPECT_EQ(model.screen(), Screen::permissions);
        }
    }
}
