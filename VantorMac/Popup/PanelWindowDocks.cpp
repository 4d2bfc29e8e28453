#include "VantorMac/Popup/PanelWindowDocks.h"

#include "VantorMac/Popup/PanelWindowX11.h"
#include "VantorMac/Popup/PopupLogging.h"

#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>
#include <QtMath>

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <memory>
#include <utility>

namespace VantorMac {

namespace PanelDocks {

namespace {

using PanelX11::Reply;

// How deep the tree is read: a frame, a wrapper of the manager's in it, the client in that.
constexpr int deepestLevel = 3;

// The values of a property of 32-bit cardinals; none where it is not one.
std::span<const uint32_t> cardinals(const xcb_get_property_reply_t* reply) {
    if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32)
        return {};
    return {static_cast<const uint32_t*>(xcb_get_property_value(reply)),
            size_t(xcb_get_property_value_length(reply)) / 4};
}

// A window below one looked into, as asked of the server: whether and how it shows, its struts and state,
// and, where it may be looked into in turn, what lies in it.
struct Asked {
    xcb_window_t window;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t partial, older, state;
    std::optional<xcb_query_tree_cookie_t> tree;
};

// What one reading of the window tree found: the docks' struts, and the windows whose changes may change
// them.
struct Reading {
    std::vector<Strut> struts;
    // The windows looked into, the root first: a window that maps, unmaps or goes in one of them may be a
    // dock, or hold one.
    std::vector<xcb_window_t> lookedInto;
    // The windows that show, each asked for its struts: one that sets or changes them is a dock from then on,
    // or another one.
    std::vector<xcb_window_t> asked;
};

std::optional<Reading> readTree();

} // namespace

std::vector<Strut> strutsOf(std::span<const uint32_t> partial, std::span<const uint32_t> older, QSize root) {
    std::vector<Strut> strips;
    uint32_t strut[12] = {};
    if (partial.size() >= 12) {
        std::copy_n(partial.begin(), 12, strut);
    } else if (older.size() >= 4) {
        std::copy_n(older.begin(), 4, strut);
        strut[5] = strut[7] = uint32_t(root.height() - 1);
        strut[9] = strut[11] = uint32_t(root.width() - 1);
    } else {
        return strips;
    }
    // Values far past any screen are cut short, as a rectangle holds them. A strip's length is counted in 64
    // bits: one that runs to the largest end a property holds is that long, not empty.
    const auto value = [](uint32_t given) {
        return int(std::min<uint32_t>(given, 1u << 16));
    };
    const auto span = [](uint32_t from, uint32_t to) {
        return to >= from ? int(std::min<uint64_t>(uint64_t(to) - from + 1, 1u << 16)) : 0;
    };
    if (strut[0])
        strips.push_back(
            {Qt::LeftEdge, QRect(0, value(strut[4]), value(strut[0]), span(strut[4], strut[5]))});
    if (strut[1])
        strips.push_back({Qt::RightEdge, QRect(root.width() - value(strut[1]), value(strut[6]),
                                               value(strut[1]), span(strut[6], strut[7]))});
    if (strut[2])
        strips.push_back({Qt::TopEdge, QRect(value(strut[8]), 0, span(strut[8], strut[9]), value(strut[2]))});
    if (strut[3])
        strips.push_back({Qt::BottomEdge, QRect(value(strut[10]), root.height() - value(strut[3]),
                                                span(strut[10], strut[11]), value(strut[3]))});
    return strips;
}

QRect freeArea(const QRect& screen, const std::vector<Strut>& struts) {
    // A dock at an edge between two screens keeps the root's part up to there, the whole of the screen
    // before it included: its strip reaches across that screen, which it does not stand on.
    QRect free = screen;
    for (const auto& [edge, strip] : struts) {
        const QRect in = strip & screen;
        const bool across = edge == Qt::LeftEdge || edge == Qt::RightEdge ? in.width() == screen.width()
                                                                          : in.height() == screen.height();
        if (in.isEmpty() || across)
            continue;
        switch (edge) {
        case Qt::LeftEdge:
            free.setLeft(std::max(free.left(), in.right() + 1));
            break;
        case Qt::RightEdge:
            free.setRight(std::min(free.right(), in.left() - 1));
            break;
        case Qt::TopEdge:
            free.setTop(std::max(free.top(), in.bottom() + 1));
            break;
        case Qt::BottomEdge:
            free.setBottom(std::min(free.bottom(), in.top() - 1));
            break;
        }
    }
    return free;
}

QRect freeAreaInQtPixels(const QRect& geometry, qreal ratio, const std::vector<Strut>& struts) {
    // Qt keeps a screen's origin in the window system's pixels and scales its size.
    const QPoint origin = geometry.topLeft();
    const QRect native(origin, QSize(qRound(geometry.width() * ratio), qRound(geometry.height() * ratio)));
    const QRect free = freeArea(native, struts).translated(-origin);
    const QPoint topLeft(qCeil(free.left() / ratio), qCeil(free.top() / ratio));
    const QPoint end(qFloor((free.right() + 1) / ratio), qFloor((free.bottom() + 1) / ratio));
    return QRect(topLeft + origin, end + origin - QPoint(1, 1));
}

std::optional<std::vector<Strut>> read() {
    std::optional<Reading> reading = readTree();
    if (!reading)
        return std::nullopt;
    return std::move(reading->struts);
}

namespace {

std::optional<Reading> readTree() {
    xcb_connection_t* c = PanelX11::connection();
    if (!c)
        return std::nullopt;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // The atoms, the root's size and the top level, in the first round trip; each level below in one more.
    const std::array<const char*, 3> names{"_NET_WM_STRUT_PARTIAL", "_NET_WM_STRUT", "WM_STATE"};
    std::array<xcb_intern_atom_cookie_t, 3> atomsAsked{};
    for (size_t i = 0; i < names.size(); ++i)
        atomsAsked[i] = xcb_intern_atom(c, 0, uint16_t(std::strlen(names[i])), names[i]);
    const xcb_get_geometry_cookie_t rootAsked = xcb_get_geometry(c, root);
    std::vector<std::pair<xcb_window_t, xcb_query_tree_cookie_t>> trees{{root, xcb_query_tree(c, root)}};
    std::array<xcb_atom_t, 3> atoms{};
    for (size_t i = 0; i < names.size(); ++i) {
        const Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c, atomsAsked[i], nullptr));
        atoms[i] = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    // The root's size as it is now: the connection's setup keeps the size it had as Qt connected, which the
    // screen has no longer once RandR changed it. A strut counts from the root's edge.
    const Reply<xcb_get_geometry_reply_t> rootGeometry(xcb_get_geometry_reply(c, rootAsked, nullptr));
    if (!rootGeometry) {
        xcb_discard_reply(c, trees.front().second.sequence);
        return std::nullopt;
    }
    const QSize rootSize(rootGeometry->width, rootGeometry->height);
    const auto [strutPartial, strutOlder, wmState] = atoms;

    Reading reading;
    std::vector<Strut>& struts = reading.struts;
    int windows = 0;
    for (int level = 1; level <= deepestLevel && !trees.empty(); ++level) {
        // The windows in each window looked into, each asked all it is asked at once.
        std::vector<std::vector<Asked>> groups;
        for (const auto& [lookedInto, tree] : trees) {
            const Reply<xcb_query_tree_reply_t> reply(xcb_query_tree_reply(c, tree, nullptr));
            if (!reply)
                continue;
            reading.lookedInto.push_back(lookedInto);
            const xcb_window_t* ids = xcb_query_tree_children(reply.get());
            std::vector<Asked>& group = groups.emplace_back();
            for (int i = 0; i < xcb_query_tree_children_length(reply.get()); ++i) {
                const xcb_window_t window = ids[i];
                group.push_back(
                    {window, xcb_get_window_attributes(c, window),
                     xcb_get_property(c, 0, window, strutPartial, XCB_ATOM_CARDINAL, 0, 12),
                     xcb_get_property(c, 0, window, strutOlder, XCB_ATOM_CARDINAL, 0, 4),
                     xcb_get_property(c, 0, window, wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
                     level < deepestLevel ? std::optional(xcb_query_tree(c, window)) : std::nullopt});
            }
        }
        trees.clear();
        for (const std::vector<Asked>& group : groups) {
            struct Seen {
                bool shows = false;
                bool holdsMore = false;
                bool client = false;
                bool dock = false;
            };
            std::vector<Seen> seen(group.size());
            for (size_t i = 0; i < group.size(); ++i) {
                const Asked& a = group[i];
                const Reply<xcb_get_window_attributes_reply_t> attributes(
                    xcb_get_window_attributes_reply(c, a.attributes, nullptr));
                const Reply<xcb_get_property_reply_t> partial(xcb_get_property_reply(c, a.partial, nullptr));
                const Reply<xcb_get_property_reply_t> older(xcb_get_property_reply(c, a.older, nullptr));
                const Reply<xcb_get_property_reply_t> state(xcb_get_property_reply(c, a.state, nullptr));
                seen[i].shows = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                // An input-only window holds input-only windows alone, none that shows.
                seen[i].holdsMore = attributes && attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
                seen[i].client = state && state->type != XCB_ATOM_NONE;
                if (!seen[i].shows)
                    continue;
                reading.asked.push_back(a.window);
                const std::vector<Strut> own =
                    strutsOf(cardinals(partial.get()), cardinals(older.get()), rootSize);
                seen[i].dock = !own.empty();
                struts.insert(struts.end(), own.begin(), own.end());
            }
            windows += int(group.size());
            // Below the top level, the window these lie in is a manager's frame where one of them is a
            // client: the others are the frame's own (a title bar, borders, their buttons).
            const bool frame =
                level > 1 && std::any_of(seen.begin(), seen.end(), [](const Seen& s) { return s.client; });
            for (size_t i = 0; i < group.size(); ++i) {
                const Seen& s = seen[i];
                const bool lookInto = s.shows && s.holdsMore && !s.client && !s.dock && !frame;
                if (!group[i].tree)
                    continue;
                // What is not looked into is answered all the same: dropped as it comes.
                if (lookInto)
                    trees.emplace_back(group[i].window, *group[i].tree);
                else
                    xcb_discard_reply(c, group[i].tree->sequence);
            }
        }
    }
    qCDebug(lcPopup) << "desktop's docks read:" << struts.size() << "struts of" << windows << "windows";
    return reading;
}

} // namespace

} // namespace PanelDocks

struct PanelWindowDocks::Impl {
    Impl(PanelWindowDocks& owner, QWindow& window) : q(owner), popup(window) {}
    ~Impl() { closeWatch(); }

    PanelWindowDocks& q;
    QWindow& popup;
    // The docks' struts as read for the opening under way; none read where not known here.
    bool read = false;
    std::optional<std::vector<PanelDocks::Strut>> struts;
    // The windows whose changes may change them, as that reading found them.
    std::vector<xcb_window_t> lookedInto;
    std::vector<xcb_window_t> asked;
    // The end of the turn of the event loop in which they were read while the popup did not show.
    QTimer turnEnds;

    // While the popup shows, a connection of its own hears of those windows' changes: the events asked of
    // each window, and the strut properties' atoms there.
    xcb_connection_t* watch = nullptr;
    bool watchTried = false;
    std::unique_ptr<QSocketNotifier> notifier;
    std::map<xcb_window_t, uint32_t> selected;
    xcb_atom_t strutPartial = XCB_ATOM_NONE;
    xcb_atom_t strutOlder = XCB_ATOM_NONE;
    bool following = false;
    bool readQueued = false;

    void readNow();
    bool openWatch();
    void closeWatch();
    // Asks for the events of the windows the last reading found, and no others.
    void follow();
    void unfollow();
    void select(const std::map<xcb_window_t, uint32_t>& wanted);
    void readEvents();
    void readAgainSoon();
};

void PanelWindowDocks::Impl::readNow() {
    std::optional<PanelDocks::Reading> reading = PanelDocks::readTree();
    read = true;
    if (reading) {
        struts = std::move(reading->struts);
        lookedInto = std::move(reading->lookedInto);
        asked = std::move(reading->asked);
    } else {
        struts.reset();
        lookedInto.clear();
        asked.clear();
    }
    if (following)
        follow();
}

bool PanelWindowDocks::Impl::openWatch() {
    if (watchTried)
        return watch != nullptr;
    watchTried = true;
    const PanelX11::OwnConnection own = PanelX11::connectOwn(popup);
    if (!own.connection) {
        if (own.failure)
            qCWarning(lcPopup) << "the desktop's docks are not followed while the panel shows:"
                               << own.failure;
        return false;
    }
    watch = own.connection;
    strutPartial = PanelX11::atomNamed(watch, "_NET_WM_STRUT_PARTIAL");
    strutOlder = PanelX11::atomNamed(watch, "_NET_WM_STRUT");
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(watch), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &q, [this] { readEvents(); });
    return true;
}

void PanelWindowDocks::Impl::closeWatch() {
    notifier.reset();
    if (watch)
        xcb_disconnect(watch);
    watch = nullptr;
    selected.clear();
    following = false;
}

void PanelWindowDocks::Impl::follow() {
    following = true;
    if (!openWatch())
        return;
    std::map<xcb_window_t, uint32_t> wanted;
    for (const xcb_window_t window : lookedInto)
        wanted[window] |= XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    for (const xcb_window_t window : asked)
        wanted[window] |= XCB_EVENT_MASK_PROPERTY_CHANGE;
    select(wanted);
}

void PanelWindowDocks::Impl::unfollow() {
    following = false;
    if (watch)
        select({});
}

void PanelWindowDocks::Impl::select(const std::map<xcb_window_t, uint32_t>& wanted) {
    // Asked of windows that may be gone by now: the server's refusal comes back as an event, and is dropped.
    for (const auto& [window, mask] : selected) {
        if (!wanted.count(window)) {
            const uint32_t none = 0;
            xcb_change_window_attributes(watch, window, XCB_CW_EVENT_MASK, &none);
        }
    }
    for (const auto& [window, mask] : wanted) {
        const auto was = selected.find(window);
        if (was == selected.end() || was->second != mask)
            xcb_change_window_attributes(watch, window, XCB_CW_EVENT_MASK, &mask);
    }
    selected = wanted;
    xcb_flush(watch);
}

void PanelWindowDocks::Impl::readEvents() {
    // The popup itself maps, moves and goes at the top level: that is no dock's doing.
    const xcb_window_t self = popup.handle() ? xcb_window_t(popup.winId()) : xcb_window_t(XCB_NONE);
    // A window that goes, unmaps or moves elsewhere changes the docks only where it showed as they were read
    // (not one that never showed, as the windows an application makes for a moment).
    const auto shownWhenRead = [&](xcb_window_t window) {
        return window != self && selected.count(window) > 0;
    };
    bool changed = false;
    while (watch) {
        const PanelX11::Reply<xcb_generic_event_t> event(xcb_poll_for_event(watch));
        if (!event) {
            if (xcb_connection_has_error(watch)) {
                qCWarning(lcPopup) << "the desktop's docks are no longer followed: the X connection broke";
                closeWatch();
            }
            break;
        }
        const auto* generic = event.get();
        switch (generic->response_type & 0x7f) {
        case XCB_MAP_NOTIFY:
            // A window that comes may be a dock, or hold one.
            changed |= reinterpret_cast<const xcb_map_notify_event_t*>(generic)->window != self;
            break;
        case XCB_UNMAP_NOTIFY:
            changed |= shownWhenRead(reinterpret_cast<const xcb_unmap_notify_event_t*>(generic)->window);
            break;
        case XCB_DESTROY_NOTIFY:
            changed |= shownWhenRead(reinterpret_cast<const xcb_destroy_notify_event_t*>(generic)->window);
            break;
        case XCB_REPARENT_NOTIFY:
            changed |= shownWhenRead(reinterpret_cast<const xcb_reparent_notify_event_t*>(generic)->window);
            break;
        case XCB_PROPERTY_NOTIFY: {
            const xcb_atom_t atom = reinterpret_cast<const xcb_property_notify_event_t*>(generic)->atom;
            changed |= atom == strutPartial || atom == strutOlder;
            break;
        }
        default:
            // A window that moved, which its struts do not follow; a window gone before it was asked for
            // events.
            break;
        }
    }
    if (changed && following)
        readAgainSoon();
}

// Once the events that came together are read: a bar that moves sets its geometry and its struts in one go.
void PanelWindowDocks::Impl::readAgainSoon() {
    if (readQueued)
        return;
    readQueued = true;
    QMetaObject::invokeMethod(
        &q,
        [this] {
            readQueued = false;
            if (!following)
                return;
            const std::optional<std::vector<PanelDocks::Strut>> before = read ? struts : std::nullopt;
            readNow();
            if (struts != before) {
                qCDebug(lcPopup) << "desktop's docks changed while the panel shows";
                Q_EMIT q.changed();
            }
        },
        Qt::QueuedConnection);
}

PanelWindowDocks::PanelWindowDocks(QWindow& popup, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, popup)) {
    d->turnEnds.setSingleShot(true);
    d->turnEnds.setInterval(0);
    connect(&d->turnEnds, &QTimer::timeout, this, [this] {
        if (!d->popup.isVisible())
            forget();
    });
    connect(&popup, &QWindow::visibleChanged, this, [this](bool visible) {
        if (visible) {
            d->follow();
        } else {
            d->unfollow();
            forget();
        }
    });
}

PanelWindowDocks::~PanelWindowDocks() = default;

std::optional<QRect> PanelWindowDocks::freeArea(QScreen& screen) {
    if (!d->read) {
        d->readNow();
        if (!d->popup.isVisible())
            d->turnEnds.start();
    }
    if (!d->struts)
        return std::nullopt;
    return PanelDocks::freeAreaInQtPixels(screen.geometry(), screen.devicePixelRatio(), *d->struts);
}

void PanelWindowDocks::forget() {
    d->read = false;
    d->struts.reset();
    d->turnEnds.stop();
}

} // namespace VantorMac
