// The popup's window takes all the room the panel may take beside its tray icon, and only its card shows and
// takes the pointer: every popup the panel opens (the two questions, the "更多设置" menu, the tool tips) lies
// on the card's surface. Beside a top bar and a bottom bar, with a shadow and without, on a card shorter than
// its window, a tall one, and one whose list scrolls. A question is centred on the surface and dims the
// surface only, nothing is drawn beyond the card while it is open, and its "取消" is pressed where the window
// shows.

#include "VantorMac/Popup/PanelWindow.h"
#include "VantorMac/Popup/PanelWindowPlacement.h"
#include "VantorMac/UI/PanelPresenter.h"
#include "VantorMac/UI/PanelPreviewModel.h"

#include "VantorMac/tests/Shell/PanelShown.h"
#include "VantorMac/tests/Shell/PlacedPopup.h"
#include "VantorMac/tests/UI/PanelTestSupport.h"
#include "tests/support/CaseName.h"

#include <QImage>
#include <QPointer>
#include <QQuickItem>
#include <QRegion>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace PopupsInCard {

using namespace VantorMac;
using namespace PanelTest;
using PanelWindowPlacement::ScreenArea;
using VantorTest::PlacedPopup;

struct Desktop {
    const char* name;
    QSize screen;
    QMargins bars; // the desktop's panels at each edge
    QRect icon;    // the tray icon, in one of them
    int shadowMargin;
    const char* state; // the preview state shown: its card short or tall, or its list scrolling
    const char* atTop; // a control the list is scrolled to, at the surface's top edge; none
};

const QSize fullHd(1920, 1080);
const QMargins topBar(0, 27, 0, 0);
const QMargins bottomBar(0, 0, 0, 40);
const QRect topIcon(1780, 1, 24, 24);
const QRect bottomIcon(1780, 1048, 24, 24);

const Desktop desktops[] = {
    {"TopBarFirstScreen", fullHd, topBar, topIcon, 18, "unpaired", nullptr},
    {"TopBarNoShadowFirstScreen", fullHd, topBar, topIcon, 0, "unpaired", nullptr},
    {"TopBarPairing", fullHd, topBar, topIcon, 18, "pairing", nullptr},
    {"BottomBarFirstScreen", fullHd, bottomBar, bottomIcon, 18, "unpaired", nullptr},
    {"BottomBarNoShadowFirstScreen", fullHd, bottomBar, bottomIcon, 0, "unpaired", nullptr},
    {"BottomBarTallCard", fullHd, bottomBar, bottomIcon, 18, "environment-check", nullptr},
    {"BottomBarNoShadowTallCard", fullHd, bottomBar, bottomIcon, 0, "environment-check", nullptr},
    // The panel at its smallest, its list scrolling: a control at the surface's top edge, and the menu's
    // button scrolled beyond the surface.
    {"SmallScreenListScrolled", QSize(1024, 320), topBar, QRect(900, 1, 24, 24), 18, "paired",
     "vantor.sleepSwitch"},
};

void PrintTo(const Desktop& desktop, std::ostream* out) {
    *out << desktop.name;
}

std::string text(const QRectF& r) {
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
}

QRectF sceneRect(const QQuickItem* item) {
    return item->mapRectToScene(item->boundingRect());
}

// The item a popup draws in (its background's parent), where it lies in the window.
QRectF popupRect(const QObject* popup) {
    const auto* background = popup->property("background").value<QQuickItem*>();
    return background && background->parentItem() ? sceneRect(background->parentItem()) : QRectF();
}

// The item and every item around it are visible and not fully transparent.
bool drawn(const QQuickItem* item) {
    for (; item; item = item->parentItem()) {
        if (!item->isVisible() || item->opacity() == 0)
            return false;
    }
    return true;
}

void collectDrawn(QQuickItem* item, const QString& name, QList<QQuickItem*>& found) {
    if (item->objectName() == name && drawn(item))
        found << item;
    for (QQuickItem* child : item->childItems())
        collectDrawn(child, name, found);
}

// Fails the test on any warning of the panel's QML (the desktop-less platform's own notes aside).
QStringList g_qmlWarnings;
void collectQmlWarnings(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type == QtDebugMsg || type == QtInfoMsg)
        return;
    if (message.contains(QLatin1String(".qml")) || QByteArray(context.file).endsWith(".qml"))
        g_qmlWarnings << message;
}

class PanelPopupsInCardTest : public ::testing::TestWithParam<Desktop> {
protected:
    void SetUp() override {
        g_qmlWarnings.clear();
        m_previousHandler = qInstallMessageHandler(collectQmlWarnings);
        const Desktop& d = GetParam();
        const QRect geometry(QPoint(), d.screen);
        area = {geometry, geometry.marginsRemoved(d.bars)};
        model.applyPreviewState(QLatin1String(d.state));
        window = std::make_unique<PlacedPopup>(&model, area, d.shadowMargin);
        root = window->rootObject();
        ASSERT_NE(root, nullptr);
        window->showAnchored(d.icon);
        ASSERT_TRUE(waitFor([&] { return window->isActive() && laidOutAtItsSize(*window); }, 10000));
        card = findItem(root, QStringLiteral("vantor.card"));
        surface = findItem(root, QStringLiteral("vantor.surface"));
        ASSERT_NE(card, nullptr);
        ASSERT_NE(surface, nullptr);
        if (d.atTop) {
            ASSERT_NO_FATAL_FAILURE(scrollToTop(QLatin1String(d.atTop)));
        }
        // The premise: the window is taller than the card, or the list scrolls in a card as tall as it.
        const auto* scroller = findItem(root, QStringLiteral("vantor.scroller"));
        ASSERT_TRUE(sceneRect(card).height() < window->height() || scroller->property("interactive").toBool())
            << text(sceneRect(card)) << " in a window " << window->height() << " high";
    }
    void TearDown() override {
        if (window)
            window->hide();
        qInstallMessageHandler(m_previousHandler);
        EXPECT_TRUE(g_qmlWarnings.isEmpty()) << qPrintable(g_qmlWarnings.join(QLatin1Char('\n')));
    }

    QRectF surfaceRect() const { return sceneRect(surface); }
    QRectF cardRect() const { return sceneRect(card); }

    // Scrolls the list until the control's top edge is at the surface's.
    void scrollToTop(const QString& name) {
        QQuickItem* scroller = findItem(root, QStringLiteral("vantor.scroller"));
        QQuickItem* control = findItem(root, name);
        ASSERT_NE(control, nullptr);
        ASSERT_TRUE(scroller->property("interactive").toBool()) << "the list scrolls";
        const QRectF at = control->mapRectToItem(scroller->property("contentItem").value<QQuickItem*>(),
                                                 control->boundingRect());
        scroller->setProperty("contentY", at.top());
        ASSERT_TRUE(waitUntilSettled(*window));
        ASSERT_EQ(sceneRect(control).top(), surfaceRect().top()) << "the list scrolls far enough";
    }

    ::testing::AssertionResult onSurface(const char* what, const QRectF& rect) const {
        if (!rect.isEmpty() && surfaceRect().contains(rect))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << what << " at " << text(rect) << ", beyond the surface at " << text(surfaceRect());
    }

    // Nothing is drawn beyond the card (and the card's own shadow): every pixel of the window there is its
    // clear colour. Read with a clear colour of the test's, opaque, since the offscreen platform's window
    // keeps no alpha: anything drawn there, however faint, shows over it.
    ::testing::AssertionResult nothingBeyondTheCard() {
        const QColor clear = window->color();
        const QRgb marker = qRgb(0, 255, 0);
        window->setColor(QColor(marker));
        const QImage image = window->grabWindow().convertToFormat(QImage::Format_RGB32);
        window->setColor(clear);
        if (image.size() != window->size())
            return ::testing::AssertionFailure() << "read " << image.width() << "x" << image.height();
        QRegion panel(cardRect().toAlignedRect());
        if (const QQuickItem* shadow = findItem(root, QStringLiteral("vantor.shadow")); drawn(shadow))
            panel += sceneRect(shadow).toAlignedRect();
        int beyond = 0;
        QPoint first;
        for (int y = 0; y < image.height(); ++y) {
            const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                if (line[x] != marker && !panel.contains(QPoint(x, y)) && beyond++ == 0)
                    first = QPoint(x, y);
            }
        }
        if (beyond == 0)
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure()
               << beyond << " pixels drawn beyond the card at " << text(cardRect()) << ", the first at "
               << first.x() << "," << first.y();
    }

    PanelPreviewModel model;
    ScreenArea area;
    std::unique_ptr<PlacedPopup> window;
    QQuickItem* root = nullptr;
    QQuickItem* card = nullptr;
    QQuickItem* surface = nullptr;

private:
    QtMessageHandler m_previousHandler = nullptr;
};

// Asked over the card, centred on it, its "取消" where the window shows and takes the click; the click
// cancels, and the panel stays.
TEST_P(PanelPopupsInCardTest, QuestionsLieOnTheCardAndDimItsSurfaceOnly) {
    struct Question {
        const char* name;
        std::function<void()> ask;
    };
    const Question questions[] = {
        {"vantor.unbindDialog",
         [&] {
             window->openPopup(QStringLiteral("unbindDialog"));
         }},
        {"vantor.replaceAccountDialog",
         [&] {
             model.setAccountReplacementPending(true);
         }},
    };
    for (const Question& question : questions) {
        SCOPED_TRACE(question.name);
        question.ask();
        QObject* dialog = root->findChild<QObject*>(QLatin1String(question.name));
        ASSERT_NE(dialog, nullptr);
        ASSERT_TRUE(waitFor([&] { return dialog->property("opened").toBool(); }, 10000));
        ASSERT_TRUE(waitUntilSettled(*window));

        const QRectF asked = popupRect(dialog);
        EXPECT_TRUE(onSurface("the question", asked));
        const QPointF offCentre = asked.center() - surfaceRect().center();
        EXPECT_LE(offCentre.manhattanLength(), 1.0)
            << "the question at " << text(asked) << ", the surface at " << text(surfaceRect());

        QList<QQuickItem*> scrims;
        collectDrawn(window->contentItem(), QStringLiteral("vantor.dialogScrim"), scrims);
        ASSERT_EQ(scrims.size(), 1);
        EXPECT_EQ(sceneRect(scrims.first()), surfaceRect()) << text(sceneRect(scrims.first()));
        EXPECT_EQ(scrims.first()->property("radius").toReal(), surface->property("radius").toReal());
        EXPECT_TRUE(nothingBeyondTheCard());

        QQuickItem* cancel = nullptr;
        for (QQuickItem* item : dialog->findChildren<QQuickItem*>(QStringLiteral("vantor.dialogCancel")))
            cancel = item;
        ASSERT_NE(cancel, nullptr);
        EXPECT_TRUE(cancel->hasActiveFocus());
        // Where the press lands on the screen: on the part of the window that shows and takes the pointer,
        // else it would reach the desktop beneath.
        const QPointF press = sceneRect(cancel).center();
        EXPECT_TRUE(VantorTest::cardShown(*window).contains(window->mapToGlobal(press.toPoint())))
            << "取消 at " << text(sceneRect(cancel)) << " in a window showing "
            << text(QRectF(VantorTest::cardShown(*window).translated(-window->position())));
        model.calls.clear();
        clickAt(window.get(), press);
        ASSERT_TRUE(waitFor([&] { return !dialog->property("visible").toBool(); }, 10000));
        EXPECT_FALSE(model.calls.contains(QStringLiteral("confirmUnbind")));
        EXPECT_FALSE(model.calls.contains(QStringLiteral("startPairing")));
        EXPECT_FALSE(model.isAccountReplacementPending()) << "取消 keeps the account";
        EXPECT_TRUE(window->isVisible());
        ASSERT_TRUE(waitUntilSettled(*window));
    }
}

// Opened from the keyboard, as a user opens it: just above its button, its right edge on the button's. Where
// the list scrolls, the button goes beyond the surface as the list goes back to its top: the menu, which
// follows its button, stays on the surface.
TEST_P(PanelPopupsInCardTest, TheMenuLiesOnTheCard) {
    const auto menuButtonFocused = [&] {
        return window->activeFocusItem() &&
               window->activeFocusItem()->objectName() == QLatin1String("vantor.moreMenu");
    };
    for (int i = 0; i < 60 && !menuButtonFocused(); ++i)
        pressKey(window.get(), Qt::Key_Tab);
    ASSERT_TRUE(menuButtonFocused());
    QQuickItem* button = window->activeFocusItem();
    pressKey(window.get(), Qt::Key_Space);
    QObject* menu = root->findChild<QObject*>(QStringLiteral("vantor.moreMenuPopup"));
    ASSERT_NE(menu, nullptr);
    ASSERT_TRUE(waitFor([&] { return menu->property("opened").toBool(); }, 10000));
    ASSERT_TRUE(waitUntilSettled(*window));

    const QRectF at = popupRect(menu);
    EXPECT_TRUE(onSurface("the menu", at));
    const QRectF buttonAt = sceneRect(button);
    EXPECT_EQ(at.right(), buttonAt.right());
    EXPECT_LT(at.bottom(), buttonAt.top());
    EXPECT_GE(at.bottom(), buttonAt.top() - 10) << "just above its button";

    QQuickItem* scroller = findItem(root, QStringLiteral("vantor.scroller"));
    if (scroller->property("interactive").toBool()) {
        scroller->setProperty("contentY", 0);
        ASSERT_TRUE(waitUntilSettled(*window));
        ASSERT_FALSE(surfaceRect().intersects(sceneRect(button))) << "the button went beyond the surface";
        EXPECT_TRUE(menu->property("opened").toBool());
        EXPECT_TRUE(onSurface("the menu, its button scrolled away", popupRect(menu)));
    }
    pressKey(window.get(), Qt::Key_Escape);
    ASSERT_TRUE(waitFor([&] { return !menu->property("visible").toBool(); }, 10000));
    EXPECT_EQ(window->activeFocusItem(), button);
    EXPECT_TRUE(window->isVisible());
}

// The pointer rests on each control with a hint that shows on the card: the hint lies on the surface, also
// for a control at the surface's top edge or beside its left one.
TEST_P(PanelPopupsInCardTest, ToolTipsLieOnTheCard) {
    QList<QQuickItem*> controls;
    const std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (!item->property("toolTip").toString().isEmpty() && drawn(item) &&
            surfaceRect().contains(sceneRect(item).center()))
            controls << item;
        for (QQuickItem* child : item->childItems())
            collect(child);
    };
    collect(root);
    ASSERT_FALSE(controls.isEmpty());
    if (GetParam().atTop) {
        ASSERT_TRUE(std::any_of(controls.begin(), controls.end(), [&](QQuickItem* control) {
            return control->objectName() == QLatin1String(GetParam().atTop);
        }));
    }

    const auto movePointer = [&](QPointF point) {
        QMouseEvent move(QEvent::MouseMove, point, window->mapToGlobal(point), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(window.get(), &move);
    };
    for (QQuickItem* control : controls) {
        const QString hint = control->property("toolTip").toString();
        SCOPED_TRACE(control->objectName().toStdString());
        movePointer(sceneRect(control).center());
        QPointer<QObject> tip;
        ASSERT_TRUE(waitFor(
            [&] {
                for (QObject* shown : control->findChildren<QObject*>(QStringLiteral("vantor.toolTip"))) {
                    if (shown->property("opened").toBool() && shown->property("text").toString() == hint)
                        tip = shown;
                }
                return tip != nullptr;
            },
            10000));
        EXPECT_TRUE(onSurface("the hint", popupRect(tip)))
            << " for the control at " << text(sceneRect(control));
        // Away onto the surface's corner, beside every control: the hint goes.
        movePointer(surfaceRect().topLeft() + QPointF(2, 2));
        ASSERT_TRUE(waitFor([&] { return !tip || !tip->property("visible").toBool(); }, 10000));
    }
}

INSTANTIATE_TEST_SUITE_P(Desktops, PanelPopupsInCardTest, ::testing::ValuesIn(desktops),
                         VantorTest::caseName<Desktop>);

} // namespace PopupsInCard
