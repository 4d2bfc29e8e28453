#pragma once

#include "VantorMac/UI/DesktopAppearance.h"

#include <QDBusConnection>
#include <QImage>
#include <QQuickView>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

class QScreen;

namespace VantorMac {

class PanelModel;
class PanelPresenter;
class PanelViewModel;
class PanelPalette;

// Hosts the panel: a Qt Quick view as wide as the panel, whose height follows the panel's content up to the
// free height of the screen it is on (less a margin, and less the room for its shadow); taller content
// scrolls. The model (the app's VantorModel, or a preview) must outlive the view. Its colours and motion
// follow the desktop's settings portal as the app reads it (DesktopAppearance::ofDesktop()), or, where a test
// gives a `desktopBus` of the view's own, as the view reads it there, asked again as DesktopAppearance says
// from `desktopReplyTimeout` on (tests shorten it).
class PanelView : public QQuickView {
    Q_OBJECT
    // How many frames were synchronised with the item tree so far, as the GUI thread learns of them: a frame
    // synchronised after a change of the tree counts above the number read when the change was made.
    Q_PROPERTY(int synchronizedFrames READ synchronizedFrames NOTIFY frameSynchronized)
    // Whether the user has acted on the panel since it was made: a key, a press, the pointer over it, or
    // opened it (openedByUser()). Its screens not shown yet are prepared only then, as it idles
    // (ScreenStack.qml): a panel nobody uses costs nothing more.
    Q_PROPERTY(bool used READ used NOTIFY usedChanged)

public:
    explicit PanelView(
        PanelModel* model, QWindow* parent = nullptr,
        std::optional<QDBusConnection> desktopBus = std::nullopt,
        std::chrono::milliseconds desktopReplyTimeout = DesktopAppearance::defaultReplyTimeout);
    ~PanelView() override;

    PanelPresenter* presenter() const { return m_presenter; }
    PanelViewModel* viewModel() const { return m_viewModel; }
    PanelPalette* palette() const { return m_palette; }

    // Renders the panel as it stands now, after letting pending layout and screen changes settle.
    QImage renderImage();

    // The free height of the screen that caps the panel, instead of the screen's own (renders and tests of a
    // small screen); none: follow the screen again.
    void setAvailableScreenHeight(std::optional<int> height);
    // The tallest the panel may be, its shadow not included, as the window that places it decides (a popup
    // beside its tray icon has less room than the screen); none: the free height less the margins.
    void setPanelHeightLimit(std::optional<int> height);
    // The tallest the panel may now be, its shadow not included.
    int maximumPanelHeight() const;

    // Room around the panel for its soft shadow, in a window whose clear parts a compositor shows (0: none,
    // and a window of the panel's own colour). Set while the window does not show: a window that exists
    // already is made anew with an alpha channel or without one as it shows next.
    void setShadowMargin(int margin);
    int shadowMargin() const { return m_shadowMargin; }

    // Opens one of the panel's popups, as a preview shows it: "moreMenu" or "unbindDialog".
    void openPopup(const QString& name);
    // The user opened the panel (a popup from its icon): that counts as acting on it (used()).
    void openedByUser();
    // Whether a screen was neither shown nor prepared yet.
    bool hasScreensToPrepare() const;
    // Draws the page of the screen to prepare first (the permission screen, where it was not shown yet) in
    // the next frame, with the page shown translucent as a fade draws it, for a window that does not show
    // that frame: whether there was such a screen. The screens are busy until a frame no longer draws it.
    bool prepareFirstScreen();
    bool screensBusy() const;

    // Lays the content out now, as the next frame would: Qt Quick's layouts and positioners compute their
    // sizes only when polished, just before a frame is drawn, so until then the root item's implicit size
    // can be that of content not laid out yet. Afterwards it is the size the next frame shows.
    void layOutContent();

    int synchronizedFrames() const { return m_synchronizedFrames; }
    bool used() const { return m_used; }

    static void registerQmlTypes();
    // The panel's root file in the compiled module.
    static QUrl panelUrl();

Q_SIGNALS:
    void frameSynchronized();
    void usedChanged();

protected:
    // Coming on screen refreshes the model's view of the system, as does the app becoming active again. The
    // panel shows as at its first opening: no control of it keeps the focus it had when it went away, for a
    // screen reader either, and the keyboard starts again from the first control.
    void showEvent(QShowEvent* event) override;
    // Notes whether the user drives the panel with the keyboard or the pointer, and that the user acted on it
    // at all, and follows the application palette.
    bool event(QEvent* event) override;

private:
    void forgetFocus();
    // The item that gets the keyboard's focus when the window next has it: the one each focus scope
    // remembers, from the content item down. Unlike activeFocusItem(), it does not depend on whether the
    // window has the keyboard now (a window that lost it has no active focus item, yet gives the focus back
    // to the same item when it regains it).
    QQuickItem* rememberedFocusItem() const;
    void followScreen(QScreen* screen);
    // The window's own colour follows the palette and the shadow margin.
    void applyWindowColor();
    void applyHeightCap();

    std::optional<int> m_availableHeightOverride;
    std::optional<int> m_panelHeightLimit;
    QMetaObject::Connection m_screenGeometry;
    PanelPresenter* m_presenter = nullptr;
    PanelViewModel* m_viewModel = nullptr;
    PanelPalette* m_palette = nullptr;
    std::shared_ptr<DesktopAppearance> m_appearance;
    int m_shadowMargin = 0;
    bool m_used = false;
    // Counted on the render thread as each frame is synchronised (the GUI thread waits meanwhile).
    std::atomic<int> m_synchronizedFrames{0};
};

} // namespace VantorMac
