#pragma once

// What the panel's tests share: waiting without sleeping past the condition, finding the panel's items by
// name, pressing keys and clicking as a user does, and a fixture that fails a test on any warning of QML.

#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"
#include "VantorMac/UI/PanelPreviewModel.h"
#include "VantorMac/UI/PanelView.h"

#include "tests/support/SignalRelay.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QQuickItem>
#include <QtMath>
#include <QtQuickTest/quicktest.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace PanelTest {

inline QStringList g_warnings;

inline void collectWarnings(QtMsgType type, const QMessageLogContext&, const QString& message) {
    // Noise of a display-less test machine, not of the panel.
    if (message.contains(QLatin1String("XDG_RUNTIME_DIR")) || message.contains(QLatin1String("GL context")))
        return;
    if (type != QtDebugMsg && type != QtInfoMsg)
        g_warnings << message;
}

inline void spin(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

inline bool waitFor(const std::function<bool()>& condition, int ms = 2000) {
    QElapsedTimer clock;
    clock.start();
    while (!condition()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// The panel is laid out at its size: no layout waits for the next frame, and the window and its root item
// are as large as the content asks (or, in a popup's window, the card). Unlike a size that is right in
// passing (while the content is still being built, or before the window followed it), this holds until
// something changes the panel.
inline bool laidOutAtItsSize(QQuickView& view) {
    QQuickItem* root = view.rootObject();
    if (!root || QQuickTest::qIsPolishScheduled(&view))
        return false;
    const QSize content(qCeil(root->implicitWidth()), qCeil(root->implicitHeight()));
    if (view.size() == content && root->size() == QSizeF(content))
        return true;
    // A popup's window takes all the room the panel may take: the card in it is as large as the content.
    const QQuickItem* card = root->findChild<QQuickItem*>(QStringLiteral("vantor.card"));
    return card && view.height() > content.height() && root->size() == QSizeF(view.size()) &&
           QSizeF(card->width(), card->height()) == QSizeF(content);
}

// Every popup of the panel (menu, question, tool tip) is open or closed, none on its way.
inline bool popupsSettled(QQuickView& view) {
    if (!view.rootObject())
        return true;
    for (QObject* object : view.rootObject()->findChildren<QObject*>()) {
        if (object->inherits("QQuickPopup") && object->property("visible").toBool() &&
            !object->property("opened").toBool())
            return false;
    }
    return true;
}

// No change of screens under way: the incoming page readied, and no fade.
inline bool screensSettled(QQuickView& view) {
    const QQuickItem* screens =
        view.rootObject() ? view.rootObject()->findChild<QQuickItem*>(QStringLiteral("vantor.screens"))
                          : nullptr;
    return !screens || !screens->property("changing").toBool();
}

// Holds the screens' fade ("vantor.fade") at its first step each time it starts, until the test lets it go on
// (its `paused` set back to false): a frame of it is drawn however slowly frames come, and a test can look at
// the panel as the fade begins. The fade, if there is one.
inline QObject* holdFadeAtItsStart(QQuickItem* root) {
    QObject* fade = root ? root->findChild<QObject*>(QStringLiteral("vantor.fade")) : nullptr;
    if (fade) {
        new VantorTest::SignalRelay(fade, SIGNAL(runningChanged(bool)), [fade] {
            if (fade->property("running").toBool())
                fade->setProperty("paused", true);
        });
    }
    return fade;
}

// Waits until the panel is laid out at its size with its popups and screens settled, as after a key or a
// click that opens, closes or changes something; false if it never settles.
inline bool waitUntilSettled(QQuickView& view, int ms = 10000) {
    return waitFor([&] { return laidOutAtItsSize(view) && popupsSettled(view) && screensSettled(view); }, ms);
}

inline QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (!root)
        return nullptr;
    if (root->objectName() == name)
        return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, name))
            return found;
    }
    return nullptr;
}

// The texts of the shown items under `root`, in the order of the item tree.
inline QStringList shownTexts(QQuickItem* root) {
    QStringList texts;
    if (!root || !root->isVisible() || root->opacity() == 0)
        return texts;
    if (root->inherits("QQuickText"))
        texts << root->property("text").toString();
    for (QQuickItem* child : root->childItems())
        texts << shownTexts(child);
    return texts;
}

inline void pressKey(QQuickWindow* window, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent press(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(window, &press);
    QKeyEvent release(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(window, &release);
    QCoreApplication::processEvents();
}

inline bool shown(QQuickItem* item) {
    return item && item->isVisible() && item->opacity() > 0;
}

// A click at `point` of the window, handled before anything else runs (an animation it starts is still at
// its start).
inline void clickAt(QQuickWindow* window, QPointF point) {
    QMouseEvent press(QEvent::MouseButtonPress, point, window->mapToGlobal(point), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &press);
    QMouseEvent release(QEvent::MouseButtonRelease, point, window->mapToGlobal(point), Qt::LeftButton,
                        Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(window, &release);
}

inline void click(QQuickWindow* window, QQuickItem* item) {
    clickAt(window, item->mapToScene(QPointF(item->width() / 2, item->height() / 2)));
    QCoreApplication::processEvents();
}

class PanelViewFixture : public ::testing::Test {
protected:
    void SetUp() override {
        g_warnings.clear();
        m_previousHandler = qInstallMessageHandler(collectWarnings);
    }
    void TearDown() override {
        qInstallMessageHandler(m_previousHandler);
        EXPECT_TRUE(g_warnings.isEmpty()) << qPrintable(g_warnings.join(QLatin1Char('\n')));
    }

    // On a screen tall enough for every state, unless a test says otherwise (the offscreen one is small), in
    // the light scheme whatever this machine's desktop prefers.
    std::unique_ptr<VantorMac::PanelView> makeView(VantorMac::PanelPreviewModel& model,
                                                   bool reduceMotion = true) {
        auto view = std::make_unique<VantorMac::PanelView>(&model);
        view->setAvailableScreenHeight(4096);
        view->presenter()->setReduceMotion(reduceMotion);
        view->palette()->setSchemeOverride(VantorMac::ColorScheme::light);
        view->show();
        // Shown, it takes the keyboard (the offscreen platform activates every window it shows).
        EXPECT_TRUE(waitFor([&] { return view->isActive() && laidOutAtItsSize(*view); }, 10000))
            << "the panel never settled";
        return view;
    }

    QtMessageHandler m_previousHandler = nullptr;
};

} // namespace PanelTest
