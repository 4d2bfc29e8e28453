#include "VantorMac/UI/PanelView.h"

#include "VantorMac/UI/CrispImageItem.h"
#include "VantorMac/UI/DesktopAppearance.h"
#include "VantorMac/UI/PaintedDecorations.h"
#include "VantorMac/UI/PanelAccessibility.h"
#include "VantorMac/UI/PanelIcons.h"
#include "VantorMac/UI/PanelLogic.h"
#include "VantorMac/UI/PanelPalette.h"
#include "VantorMac/UI/PanelPresenter.h"
#include "VantorMac/UI/PanelViewModel.h"
#include "VantorMac/UI/ScreenFade.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QKeyEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QScreen>
#include <QSurfaceFormat>
#include <QTimer>

#include <utility>

namespace VantorMac {

namespace {
int g_presenterType = -1;
int g_viewModelType = -1;
int g_paletteType = -1;
// How long a render waits for bindings, layouts and a running screen fade to settle.
constexpr std::chrono::milliseconds renderSettle{400};
// A layout's new size can change its parent's, and a new width a child's wrapped text: passes over the
// panel until its size holds still. Two settle the panel's own layouts.
constexpr int layoutPasses = 4;

// The items whose size waits for a polish.
bool sizesWhenPolished(const QQuickItem* item) {
    return item->inherits("QQuickLayout") || item->inherits("QQuickBasePositioner");
}

// Children first, so that each layout sizes itself from its children's new sizes.
void polishFromLeaves(QQuickItem* item) {
    const QList<QQuickItem*> children = item->childItems();
    for (QQuickItem* child : children)
        polishFromLeaves(child);
    if (sizesWhenPolished(item))
        item->ensurePolished();
}
} // namespace

void PanelView::registerQmlTypes() {
    static bool registered = false;
    if (registered) {
        return;
    }
    registered = true;
    // One presenter and one view model per engine, so that several views (and tests) keep their own.
    g_presenterType = qmlRegisterSingletonType<PanelPresenter>(
        "Vantor.Panel", 1, 0, "Presenter",
        [](QQmlEngine*, QJSEngine*) -> QObject* { return new PanelPresenter; });
    g_viewModelType = qmlRegisterSingletonType<PanelViewModel>(
        "Vantor.Panel", 1, 0, "ViewModel",
        [](QQmlEngine*, QJSEngine*) -> QObject* { return new PanelViewModel; });
    g_paletteType = qmlRegisterSingletonType<PanelPalette>(
        "Vantor.Panel", 1, 0, "Colors", [](QQmlEngine*, QJSEngine*) -> QObject* { return new PanelPalette; });
    // The shared enumerations (screens, components, permission states), by their values' names.
    qmlRegisterUncreatableMetaObject(VantorMac::staticMetaObject, "Vantor.Panel", 1, 0, "Values",
                                     QStringLiteral("only the enumerations"));
    // The panel's own: each control's action, read as Logic.Action.<name>.
    qmlRegisterUncreatableMetaObject(PanelLogic::staticMetaObject, "Vantor.Panel", 1, 0, "Logic",
                                     QStringLiteral("only the enumerations"));
    qmlRegisterType<CrispImageItem>("Vantor.Panel", 1, 0, "CrispImage");
    qmlRegisterType<MascotImageItem>("Vantor.Panel", 1, 0, "MascotImage");
    qmlRegisterType<SoftShadowItem>("Vantor.Panel", 1, 0, "SoftShadow");
    qmlRegisterType<ScreenFade>("Vantor.Panel", 1, 0, "ScreenFade");
    PanelAccessibility::install();
    // The QML files, the Style singleton among them, come from the module's compiled resources.
    // A style that draws the same everywhere; the panel draws most of its controls itself.
    if (QQuickStyle::name().isEmpty()) {
        QQuickStyle::setStyle(QStringLiteral("Fusion"));
    }
}

PanelView::PanelView(PanelModel* model, QWindow* parent, std::optional<QDBusConnection> desktopBus,
                     std::chrono::milliseconds desktopReplyTimeout)
    : QQuickView(parent) {
    registerQmlTypes();
    engine()->addImageProvider(QStringLiteral("vantoricon"), new PanelIconProvider);
    m_presenter = engine()->singletonInstance<PanelPresenter*>(g_presenterType);
    m_viewModel = engine()->singletonInstance<PanelViewModel*>(g_viewModelType);
    // The QML reads the view model and hands every action to the presenter; neither sees the model.
    m_presenter->setModel(model);
    m_viewModel->setModel(model);

    m_palette = engine()->singletonInstance<PanelPalette*>(g_paletteType);

    // The desktop's look as the app has read it since it started, so that a dark desktop gets a dark panel
    // from the first frame on, also a panel made long after the start. Until the portal answers, the
    // defaults hold.
    m_appearance = desktopBus ? std::make_shared<DesktopAppearance>(*desktopBus, nullptr, desktopReplyTimeout)
                              : DesktopAppearance::ofDesktop();
    connect(m_appearance.get(), &DesktopAppearance::reduceMotionChanged, this,
            [this](bool reduceMotion) { m_presenter->setReduceMotion(reduceMotion); });
    connect(m_appearance.get(), &DesktopAppearance::colorSchemeChanged, this,
            [this] { m_palette->setDesktopScheme(m_appearance->colorScheme()); });
    m_palette->setDesktopScheme(m_appearance->colorScheme());
    if (m_appearance->reduceMotion())
        m_presenter->setReduceMotion(true);
    connect(m_palette, &PanelPalette::changed, this, &PanelView::applyWindowColor);
    applyWindowColor();

    connect(m_presenter, &PanelPresenter::becameActive, m_presenter, &PanelPresenter::refresh);

    setTitle(QStringLiteral("Vantor"));
    setResizeMode(QQuickView::SizeViewToRootObject);
    setSource(panelUrl());

    connect(this, &QWindow::screenChanged, this, &PanelView::followScreen);
    followScreen(screen());
    connect(
        this, &QQuickWindow::afterSynchronizing, this,
        [this] {
            ++m_synchronizedFrames;
            QMetaObject::invokeMethod(this, &PanelView::frameSynchronized, Qt::QueuedConnection);
        },
        Qt::DirectConnection);
}

void PanelView::followScreen(QScreen* screen) {
    disconnect(m_screenGeometry);
    if (screen)
        m_screenGeometry =
            connect(screen, &QScreen::availableGeometryChanged, this, &PanelView::applyHeightCap);
    applyHeightCap();
}

void PanelView::setAvailableScreenHeight(std::optional<int> height) {
    m_availableHeightOverride = height;
    applyHeightCap();
}

void PanelView::setPanelHeightLimit(std::optional<int> height) {
    m_panelHeightLimit = height;
    applyHeightCap();
}

int PanelView::maximumPanelHeight() const {
    if (m_panelHeightLimit)
        return *m_panelHeightLimit;
    std::optional<int> free = m_availableHeightOverride;
    // Without a screen (none attached yet) the panel keeps its natural height.
    if (!free && !screen())
        return 0;
    if (!free)
        free = screen()->availableGeometry().height();
    // The window, the shadow around the panel included, keeps inside the free height.
    return PanelLogic::maximumPanelHeight(*free, m_shadowMargin);
}

void PanelView::applyHeightCap() {
    if (QQuickItem* root = rootObject())
        root->setProperty("maximumHeight", maximumPanelHeight());
}

void PanelView::setShadowMargin(int margin) {
    m_shadowMargin = margin;
    QSurfaceFormat surface = format();
    if ((surface.alphaBufferSize() > 0) != (margin > 0)) {
        // A window's format is fixed once it exists: one that exists already is made anew as it shows next,
        // and so is the graphics context, which draws in one format only.
        if (handle() && !isVisible()) {
            const bool graphics = isPersistentGraphics();
            const bool sceneGraph = isPersistentSceneGraph();
            setPersistentGraphics(false);
            setPersistentSceneGraph(false);
            releaseResources();
            destroy();
            setPersistentGraphics(graphics);
            setPersistentSceneGraph(sceneGraph);
        }
        surface.setAlphaBufferSize(margin > 0 ? 8 : -1);
        setFormat(surface);
    }
    applyWindowColor();
    if (QQuickItem* root = rootObject())
        root->setProperty("shadowMargin", margin);
    applyHeightCap();
}

void PanelView::applyWindowColor() {
    // Before the panel is drawn (and behind it where the window is larger), the window is the panel's colour;
    // around a panel with a shadow it is clear.
    setColor(m_shadowMargin > 0 ? QColor(Qt::transparent) : panelColors(m_palette->scheme()).window);
}

void PanelView::openPopup(const QString& name) {
    if (QQuickItem* root = rootObject())
        QMetaObject::invokeMethod(root, "openPopup", Q_ARG(QVariant, name));
}

void PanelView::openedByUser() {
    if (!std::exchange(m_used, true))
        Q_EMIT usedChanged();
}

bool PanelView::hasScreensToPrepare() const {
    QVariant any;
    if (QQuickItem* root = rootObject())
        QMetaObject::invokeMethod(root, "hasScreensToPrepare", Q_RETURN_ARG(QVariant, any));
    return any.toBool();
}

bool PanelView::prepareFirstScreen() {
    QVariant prepared;
    if (QQuickItem* root = rootObject())
        QMetaObject::invokeMethod(root, "prepareFirstScreen", Q_RETURN_ARG(QVariant, prepared));
    return prepared.toBool();
}

bool PanelView::screensBusy() const {
    const QQuickItem* root = rootObject();
    return root && root->property("screensBusy").toBool();
}

void PanelView::layOutContent() {
    QQuickItem* root = rootObject();
    if (!root)
        return;
    for (int pass = 0; pass < layoutPasses; ++pass) {
        const QSizeF before(root->implicitWidth(), root->implicitHeight());
        polishFromLeaves(root);
        if (QSizeF(root->implicitWidth(), root->implicitHeight()) == before)
            return;
    }
}

PanelView::~PanelView() = default;

QUrl PanelView::panelUrl() {
    return QUrl(QStringLiteral("qrc:/qt-project.org/imports/Vantor/Panel/Panel.qml"));
}

bool PanelView::event(QEvent* event) {
    switch (event->type()) {
    // The pointer found over the window as it shows (an enter event) is no act of the user's.
    case QEvent::KeyPress:
    case QEvent::MouseButtonPress:
    case QEvent::MouseMove:
    case QEvent::TouchBegin:
        if (!std::exchange(m_used, true))
            Q_EMIT usedChanged();
        break;
    default:
        break;
    }
    switch (event->type()) {
    case QEvent::KeyPress: {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Tab || key == Qt::Key_Backtab || key == Qt::Key_Up || key == Qt::Key_Down ||
            key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Return || key == Qt::Key_Enter ||
            key == Qt::Key_Space || key == Qt::Key_Escape)
            m_presenter->setKeyboardNavigation(true);
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::TouchBegin:
        m_presenter->setKeyboardNavigation(false);
        break;
    case QEvent::ApplicationPaletteChange:
        m_palette->applicationPaletteChanged();
        break;
    default:
        break;
    }
    return QQuickView::event(event);
}

void PanelView::showEvent(QShowEvent* event) {
    // Before the window takes the keyboard, which would tell a screen reader of the control focused then.
    forgetFocus();
    QQuickView::showEvent(event);
    m_presenter->refresh();
}

void PanelView::forgetFocus() {
    m_presenter->setKeyboardNavigation(false);
    // A question still open keeps its focus (on its cancel button): its items sit on the window's overlay,
    // outside the panel.
    QQuickItem* root = rootObject();
    QQuickItem* focused = rememberedFocusItem();
    if (!root || !root->isAncestorOf(focused))
        return;
    // Each focus scope on the way up remembers the item in it that had the focus, and would give it back.
    for (QQuickItem* item = focused; item && item != contentItem(); item = item->parentItem())
        item->setFocus(false);
}

QQuickItem* PanelView::rememberedFocusItem() const {
    QQuickItem* focused = nullptr;
    for (QQuickItem* item = contentItem()->scopedFocusItem(); item;
         item = item->isFocusScope() ? item->scopedFocusItem() : nullptr)
        focused = item;
    return focused;
}

QImage PanelView::renderImage() {
    if (!isVisible()) {
        show();
    }
    // Let bindings, layouts and a running screen fade finish before taking the picture.
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < renderSettle.count()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // A canvas paints once its first frame has been rendered: on a busy machine that may not have
    // happened yet, so render one frame, let the paints it asked for arrive, then take the picture.
    grabWindow();
    clock.restart();
    while (clock.elapsed() < renderSettle.count() / 4) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return grabWindow();
}

} // namespace VantorMac
