#include "VantorMac/Popup/PanelWindowDocks.h"

#include "VantorMac/Popup/PanelWindowX11.h"
#include "VantorMac/Popup/PopupLogging.h"

#include <QScopedValueRollback>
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
#include <set>
#include <unordered_set>
#include <utility>

namespace VantorMac {

namespace PanelDocks {

namespace {

using PanelX11::Reply;

// How deep the tree is read: a frame, a wrapper of the manager's in it, the client in that.
constexpr int deepestLevel = 3;

// The most types a window names, and windows the manager's client list names, that are read.
constexpr uint32_t mostTypes = 16;
constexpr uint32_t mostClients = 16384;

// The values of a property of 32-bit cardinals (or atoms, or windows: `type`); none where it is not one.
std::span<const uint32_t> values(const xcb_get_property_reply_t* reply, xcb_atom_t type = XCB_ATOM_CARDINAL) {
    if (!reply || reply->type != type || reply->format != 32)
        return {};
    return {static_cast<const uint32_t*>(xcb_get_property_value(reply)),
            size_t(xcb_get_property_value_length(reply)) / 4};
}

struct Atoms {
    xcb_atom_t strutPartial = XCB_ATOM_NONE;
    xcb_atom_t strutOlder = XCB_ATOM_NONE;
    xcb_atom_t wmState = XCB_ATOM_NONE;
    xcb_atom_t type = XCB_ATOM_NONE;
    xcb_atom_t dockType = XCB_ATOM_NONE;
    xcb_atom_t clientList = XCB_ATOM_NONE;
};

// The atoms, in one round trip.
Atoms atomsOn(xcb_connection_t* c) {
    const std::array<const char*, 6> names{
        "_NET_WM_STRUT_PARTIAL",    "_NET_WM_STRUT",   "WM_STATE", "_NET_WM_WINDOW_TYPE",
        "_NET_WM_WINDOW_TYPE_DOCK", "_NET_CLIENT_LIST"};
    std::array<xcb_intern_atom_cookie_t, 6> asked{};
    for (size_t i = 0; i < names.size(); ++i)
        asked[i] = xcb_intern_atom(c, 0, uint16_t(std::strlen(names[i])), names[i]);
    std::array<xcb_atom_t, 6> atoms{};
    for (size_t i = 0; i < names.size(); ++i) {
        const Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(c, asked[i], nullptr));
        atoms[i] = atom ? atom->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    return {atoms[0], atoms[1], atoms[2], atoms[3], atoms[4], atoms[5]};
}

// A dock as read: its window, the values of its strut properties, whether it is of the dock type, and then
// where its window shows (in the root's pixels).
struct Dock {
    xcb_window_t window = XCB_NONE;
    std::vector<uint32_t> partial;
    std::vector<uint32_t> older;
    bool ofDockType = false;
    QRect geometry;
};

// What one window at the top level holds, as read: its docks, and the events to hear of the windows in it (a
// dock's changes, a client's that may still become a dock, a map in a window looked into that holds no
// application's client yet).
struct Held {
    std::vector<Dock> docks;
    std::map<xcb_window_t, uint32_t> follow;
};

// A window below one looked into (or at the top level), as asked of the server: whether and how it shows, its
// struts, state and type, and, where it may be looked into in turn, what lies in it.
struct Asked {
    xcb_window_t window;
    xcb_window_t topLevel;
    xcb_get_window_attributes_cookie_t attributes;
    xcb_get_property_cookie_t partial, older, state, type;
    std::optional<xcb_query_tree_cookie_t> tree;
};

// What reading found, for each window at the top level read that shows and holds a dock or something to hear
// of; and how many windows were asked.
struct Reading {
    std::map<xcb_window_t, Held> held;
    int windows = 0;
};

Asked ask(xcb_connection_t* c, const Atoms& atoms, xcb_window_t window, xcb_window_t topLevel, int level) {
    return {window,
            topLevel,
            xcb_get_window_attributes(c, window),
            xcb_get_property(c, 0, window, atoms.strutPartial, XCB_ATOM_CARDINAL, 0, 12),
            xcb_get_property(c, 0, window, atoms.strutOlder, XCB_ATOM_CARDINAL, 0, 4),
            xcb_get_property(c, 0, window, atoms.wmState, XCB_GET_PROPERTY_TYPE_ANY, 0, 1),
            xcb_get_property(c, 0, window, atoms.type, XCB_ATOM_ATOM, 0, mostTypes),
            level < deepestLevel ? std::optional(xcb_query_tree(c, window)) : std::nullopt};
}

// Reads the windows at the top level `topLevels` of the root `root` on `c`, each down to three levels below
// the root: one round trip a level, and one more for where the docks of the dock type show.
Reading readTopLevels(xcb_connection_t* c, xcb_window_t root, const Atoms& atoms,
                      const std::vector<xcb_window_t>& topLevels, QSize rootSize) {
    Reading reading;
    // The windows the manager handles, asked with the top level.
    const xcb_get_property_cookie_t clientsAsked =
        xcb_get_property(c, 0, root, atoms.clientList, XCB_ATOM_WINDOW, 0, mostClients);
    // The windows at one level, in groups by the window they lie in (the top level: one group each).
    std::vector<std::pair<xcb_window_t, std::vector<Asked>>> groups;
    for (const xcb_window_t window : topLevels)
        groups.push_back({root, {ask(c, atoms, window, window, 1)}});
    const Reply<xcb_get_property_reply_t> clientsReply(xcb_get_property_reply(c, clientsAsked, nullptr));
    const std::span<const uint32_t> clientIds = values(clientsReply.get(), XCB_ATOM_WINDOW);
    const std::unordered_set<xcb_window_t> clients(clientIds.begin(), clientIds.end());

    for (int level = 1; level <= deepestLevel && !groups.empty(); ++level) {
        std::vector<std::pair<xcb_window_t, xcb_query_tree_cookie_t>> lookInto;
        std::vector<xcb_window_t> lookIntoTopLevel;
        for (auto& [parent, group] : groups) {
            struct Seen {
                bool shows = false;
                bool holdsMore = false;
                bool client = false;
                bool plain = false;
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
                const Reply<xcb_get_property_reply_t> type(xcb_get_property_reply(c, a.type, nullptr));
                Seen& s = seen[i];
                s.shows = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
                // An input-only window holds input-only windows alone, none that shows.
                s.holdsMore = attributes && attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT;
                const std::span<const uint32_t> types = values(type.get(), XCB_ATOM_ATOM);
                const std::span<const uint32_t> partialValues = values(partial.get());
                const std::span<const uint32_t> olderValues = values(older.get());
                const bool ofType = std::find(types.begin(), types.end(), atoms.dockType) != types.end();
                // A client: the manager's state on the window it put in a frame, a type of its own (a frame
                // has none), or named among the windows the manager handles. Its role is settled where the
                // manager named it or it has a type of its own.
                const bool listed = clients.count(a.window) > 0;
                s.client = (state && state->type != XCB_ATOM_NONE) || !types.empty() || listed;
                if (!s.shows)
                    continue;
                s.dock = ofType || !strutsOf(partialValues, olderValues, rootSize).empty();
                s.plain = s.client && !s.dock && (listed || !types.empty());
                Held& held = reading.held[a.topLevel];
                if (s.dock) {
                    held.docks.push_back({a.window,
                                          {partialValues.begin(), partialValues.end()},
                                          {olderValues.begin(), olderValues.end()},
                                          ofType,
                                          {}});
                    held.follow[a.window] |= XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_PROPERTY_CHANGE;
                } else if (s.client && !s.plain) {
                    held.follow[a.window] |= XCB_EVENT_MASK_PROPERTY_CHANGE;
                }
            }
            reading.windows += int(group.size());
            // Below the top level, the window these lie in is a manager's frame where one of them is a
            // client: the others are the frame's own (a title bar, borders, their buttons). One that holds
            // neither an application's client nor a dock yet may get one: a map in it is heard.
            const bool frame =
                level > 1 && std::any_of(seen.begin(), seen.end(), [](const Seen& s) { return s.client; });
            if (level > 1 &&
                std::none_of(seen.begin(), seen.end(), [](const Seen& s) { return s.plain || s.dock; }))
                reading.held[group.front().topLevel].follow[parent] |= XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
            for (size_t i = 0; i < group.size(); ++i) {
                const Seen& s = seen[i];
                const bool looked = s.shows && s.holdsMore && !s.client && !s.dock && !frame;
                if (!group[i].tree)
                    continue;
                // What is not looked into is answered all the same: dropped as it comes.
                if (looked) {
                    lookInto.emplace_back(group[i].window, *group[i].tree);
                    lookIntoTopLevel.push_back(group[i].topLevel);
                } else {
                    xcb_discard_reply(c, group[i].tree->sequence);
                }
            }
        }
        // The windows in each window looked into, each asked all it is asked at once.
        groups.clear();
        for (size_t i = 0; i < lookInto.size(); ++i) {
            const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, lookInto[i].second, nullptr));
            if (!tree)
                continue;
            const xcb_window_t* ids = xcb_query_tree_children(tree.get());
            const int count = xcb_query_tree_children_length(tree.get());
            if (count == 0) {
                // Empty yet: what maps in it may be a dock, or hold one.
                reading.held[lookIntoTopLevel[i]].follow[lookInto[i].first] |=
                    XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
                continue;
            }
            std::vector<Asked> group;
            for (int j = 0; j < count; ++j)
                group.push_back(ask(c, atoms, ids[j], lookIntoTopLevel[i], level + 1));
            groups.emplace_back(lookInto[i].first, std::move(group));
        }
    }

    // Where the docks of the dock type show, in one more round trip.
    struct Placed {
        Dock* dock;
        xcb_get_geometry_cookie_t size;
        xcb_translate_coordinates_cookie_t origin;
    };
    std::vector<Placed> placed;
    for (auto& [topLevel, held] : reading.held) {
        for (Dock& dock : held.docks) {
            if (dock.ofDockType)
                placed.push_back({&dock, xcb_get_geometry(c, dock.window),
                                  xcb_translate_coordinates(c, dock.window, root, 0, 0)});
        }
    }
    for (const Placed& p : placed) {
        const Reply<xcb_get_geometry_reply_t> size(xcb_get_geometry_reply(c, p.size, nullptr));
        const Reply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(c, p.origin, nullptr));
        if (size && origin)
            p.dock->geometry = QRect(origin->dst_x, origin->dst_y, size->width, size->height);
    }
    // A window at the top level that holds nothing to keep or hear of is not kept.
    for (auto it = reading.held.begin(); it != reading.held.end();) {
        if (it->second.docks.empty() && it->second.follow.empty())
            it = reading.held.erase(it);
        else
            ++it;
    }
    return reading;
}

// What the docks `held` keep, on a root of `rootSize`.
Kept keptBy(const std::map<xcb_window_t, Held>& held, QSize rootSize) {
    Kept kept;
    for (const auto& [topLevel, h] : held) {
        for (const Dock& dock : h.docks) {
            const std::vector<Strut> own = strutsOf(dock.partial, dock.older, rootSize);
            kept.struts.insert(kept.struts.end(), own.begin(), own.end());
            if (dock.ofDockType && dock.geometry.isValid())
                kept.docks.push_back(dock.geometry);
        }
    }
    return kept;
}

// The windows at the top level of `root` on `c`, and the root's size; none where the server does not answer.
std::optional<std::pair<std::vector<xcb_window_t>, QSize>> topLevelsOf(xcb_connection_t* c,
                                                                       xcb_window_t root) {
    const xcb_query_tree_cookie_t treeAsked = xcb_query_tree(c, root);
    const xcb_get_geometry_cookie_t sizeAsked = xcb_get_geometry(c, root);
    const Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, treeAsked, nullptr));
    // The root's size as it is now: the connection's setup keeps the size it had as the connection was made,
    // which the screen has no longer once RandR changed it. A strut counts from the root's edge.
    const Reply<xcb_get_geometry_reply_t> size(xcb_get_geometry_reply(c, sizeAsked, nullptr));
    if (!tree || !size)
        return std::nullopt;
    const xcb_window_t* ids = xcb_query_tree_children(tree.get());
    return std::pair{std::vector<xcb_window_t>(ids, ids + xcb_query_tree_children_length(tree.get())),
                     QSize(size->width, size->height)};
}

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

QRect freeArea(const QRect& screen, const Kept& kept) {
    QRect free = screen;
    const auto keep = [&](Qt::Edge edge, const QRect& in) {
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
    };
    // A dock at an edge between two screens keeps the root's part up to there, the whole of the screen
    // before it included: its strip reaches across that screen, which it does not stand on.
    for (const auto& [edge, strip] : kept.struts) {
        const QRect in = strip & screen;
        const bool across = edge == Qt::LeftEdge || edge == Qt::RightEdge ? in.width() == screen.width()
                                                                          : in.height() == screen.height();
        if (!in.isEmpty() && !across)
            keep(edge, in);
    }
    // A dock's own window stands on the edge of the screen nearer to it, across its length; a window as thick
    // as the screen is none of its bars.
    for (const QRect& dock : kept.docks) {
        const QRect in = dock & screen;
        if (in.isEmpty())
            continue;
        const bool lying = in.width() >= in.height();
        const int thickness = lying ? in.height() : in.width();
        const int before = lying ? in.top() - screen.top() : in.left() - screen.left();
        const int after = lying ? screen.bottom() - in.bottom() : screen.right() - in.right();
        if (thickness >= (lying ? screen.height() : screen.width()))
            continue;
        const bool atStart = before <= after;
        // Less than its own thickness from the edge, as a bar that keeps a margin; one further in stands on
        // no edge.
        if ((atStart ? before : after) >= thickness)
            continue;
        keep(lying ? (atStart ? Qt::TopEdge : Qt::BottomEdge) : (atStart ? Qt::LeftEdge : Qt::RightEdge),
             atStart ? QRect(screen.topLeft(), in.bottomRight()) : QRect(in.topLeft(), screen.bottomRight()));
    }
    return free;
}

QRect freeAreaInQtPixels(const QRect& geometry, qreal ratio, const Kept& kept) {
    // Qt keeps a screen's origin in the window system's pixels and scales its size.
    const QPoint origin = geometry.topLeft();
    const QRect native(origin, QSize(qRound(geometry.width() * ratio), qRound(geometry.height() * ratio)));
    const QRect free = freeArea(native, kept).translated(-origin);
    const QPoint topLeft(qCeil(free.left() / ratio), qCeil(free.top() / ratio));
    const QPoint end(qFloor((free.right() + 1) / ratio), qFloor((free.bottom() + 1) / ratio));
    return QRect(topLeft + origin, end + origin - QPoint(1, 1));
}

std::optional<Kept> read() {
    xcb_connection_t* c = PanelX11::connection();
    if (!c)
        return std::nullopt;
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    const Atoms atoms = atomsOn(c);
    const auto topLevels = topLevelsOf(c, root);
    if (!topLevels)
        return std::nullopt;
    const Reading reading = readTopLevels(c, root, atoms, topLevels->first, topLevels->second);
    qCDebug(lcPopup) << "desktop's docks read whole:" << reading.windows << "windows";
    return keptBy(reading.held, topLevels->second);
}

} // namespace PanelDocks

struct PanelWindowDocks::Impl {
    Impl(PanelWindowDocks& owner, QWindow& window) : q(owner), popup(window) {}
    ~Impl() { close(); }

    PanelWindowDocks& q;
    QWindow& popup;
    bool started = false;

    // The docks' own connection, on which they are followed for the app's life; none before start() or where
    // none could be had.
    xcb_connection_t* watch = nullptr;
    std::unique_ptr<QSocketNotifier> notifier;
    xcb_window_t root = XCB_NONE;
    QSize rootSize;
    PanelDocks::Atoms atoms;
    // What each window at the top level that holds a dock, or something to hear of, holds; and the windows
    // heard of, each with the window at the top level it lies in.
    std::map<xcb_window_t, PanelDocks::Held> held;
    std::map<xcb_window_t, xcb_window_t> heardIn;
    // Windows at the top level a client was put in: a frame, where it bypasses the manager, is read as it
    // maps, unlike another application's menu or tool tip.
    std::set<xcb_window_t> frames;
    // What the docks kept as changed() last said, or as first read.
    PanelDocks::Kept told;
    bool reading = false;

    // Where the docks are not followed: what was read on Qt's connection for the opening under way, until the
    // app returns to its event loop while the popup does not show.
    bool readWhole = false;
    std::optional<PanelDocks::Kept> whole;
    QTimer turnEnds;

    void start();
    void close();
    // Reads the events that came, and the windows at the top level they concern anew.
    void readEvents();
    void readAgain(const std::set<xcb_window_t>& topLevels);
    // Hears of what `now` follows in `topLevel` and no longer of what it followed before.
    void follow(xcb_window_t topLevel, const std::map<xcb_window_t, uint32_t>& now);
    void forgetTopLevel(xcb_window_t topLevel);
    PanelDocks::Kept kept() const { return PanelDocks::keptBy(held, rootSize); }
    std::optional<PanelDocks::Kept> readNow();
};

void PanelWindowDocks::Impl::start() {
    started = true;
    const PanelX11::OwnConnection own = PanelX11::connectOwn();
    if (!own.connection) {
        if (own.failure)
            qCWarning(lcPopup) << "the desktop's docks are read at each opening:" << own.failure;
        return;
    }
    watch = own.connection;
    root = own.root;
    // Heard of before the tree is read: a change that comes meanwhile is read twice, never missed.
    const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(watch, root, XCB_CW_EVENT_MASK, &rootMask);
    atoms = PanelDocks::atomsOn(watch);
    const auto topLevels = PanelDocks::topLevelsOf(watch, root);
    if (!topLevels) {
        qCWarning(lcPopup) << "the desktop's docks are read at each opening: the X server does not answer";
        close();
        return;
    }
    rootSize = topLevels->second;
    PanelDocks::Reading reading = PanelDocks::readTopLevels(watch, root, atoms, topLevels->first, rootSize);
    for (auto& [topLevel, h] : reading.held)
        follow(topLevel, h.follow);
    held = std::move(reading.held);
    told = kept();
    qCDebug(lcPopup) << "desktop's docks read:" << told.struts.size() << "struts and" << told.docks.size()
                     << "docks of" << reading.windows << "windows";
    notifier = std::make_unique<QSocketNotifier>(xcb_get_file_descriptor(watch), QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, &q, [this] { readEvents(); });
    // What came with the answers waits in the queue, where the socket notifier no longer sees it.
    readEvents();
}

void PanelWindowDocks::Impl::close() {
    notifier.reset();
    if (watch)
        xcb_disconnect(watch);
    watch = nullptr;
    held.clear();
    heardIn.clear();
    frames.clear();
}

void PanelWindowDocks::Impl::follow(xcb_window_t topLevel, const std::map<xcb_window_t, uint32_t>& now) {
    // Asked of windows that may be gone by now: the server's refusal comes back as an event, and is dropped.
    const auto was = held.find(topLevel);
    if (was != held.end()) {
        for (const auto& [window, mask] : was->second.follow) {
            // Heard of for another window at the top level by now, where a manager moved it.
            const auto in = heardIn.find(window);
            if (now.count(window) || (in != heardIn.end() && in->second != topLevel))
                continue;
            const uint32_t none = 0;
            xcb_change_window_attributes(watch, window, XCB_CW_EVENT_MASK, &none);
            heardIn.erase(window);
        }
    }
    for (const auto& [window, mask] : now) {
        if (was != held.end()) {
            const auto before = was->second.follow.find(window);
            if (before != was->second.follow.end() && before->second == mask)
                continue;
        }
        xcb_change_window_attributes(watch, window, XCB_CW_EVENT_MASK, &mask);
        heardIn[window] = topLevel;
    }
    xcb_flush(watch);
}

void PanelWindowDocks::Impl::forgetTopLevel(xcb_window_t topLevel) {
    follow(topLevel, {});
    held.erase(topLevel);
}

void PanelWindowDocks::Impl::readEvents() {
    // Placing the popup anew as the docks change asks for them: what is being read serves.
    if (reading || !watch)
        return;
    const QScopedValueRollback busy(reading, true);
    const xcb_window_t self = popup.handle() ? xcb_window_t(popup.winId()) : xcb_window_t(XCB_NONE);
    bool changed = false;
    while (watch) {
        std::set<xcb_window_t> again;
        // A window at the top level that goes or hides takes what it held with it.
        const auto gone = [&](xcb_window_t window) {
            again.erase(window);
            if (held.count(window)) {
                forgetTopLevel(window);
                changed = true;
            }
        };
        // A window heard of in one at the top level changed: that one is read again.
        const auto heard = [&](xcb_window_t window) {
            const auto in = heardIn.find(window);
            if (in != heardIn.end())
                again.insert(in->second);
        };
        while (true) {
            const PanelX11::Reply<xcb_generic_event_t> event(xcb_poll_for_event(watch));
            if (!event)
                break;
            const auto* generic = event.get();
            switch (generic->response_type & 0x7f) {
            case XCB_MAP_NOTIFY: {
                const auto* map = reinterpret_cast<const xcb_map_notify_event_t*>(generic);
                if (map->event != root) {
                    heard(map->event);
                } else if (map->window != self && (!map->override_redirect || frames.count(map->window))) {
                    // A window at the top level that comes: a dock, or a frame that may hold one. One that
                    // bypasses the manager and holds no client (a menu, a tool tip) is no dock's.
                    again.insert(map->window);
                }
                break;
            }
            case XCB_UNMAP_NOTIFY: {
                const auto* unmap = reinterpret_cast<const xcb_unmap_notify_event_t*>(generic);
                if (unmap->event == root)
                    gone(unmap->window);
                else
                    heard(unmap->event);
                break;
            }
            case XCB_DESTROY_NOTIFY: {
                const auto* destroy = reinterpret_cast<const xcb_destroy_notify_event_t*>(generic);
                if (destroy->event == root) {
                    gone(destroy->window);
                    frames.erase(destroy->window);
                } else {
                    heard(destroy->event);
                }
                break;
            }
            case XCB_REPARENT_NOTIFY: {
                const auto* reparent = reinterpret_cast<const xcb_reparent_notify_event_t*>(generic);
                if (reparent->event != root) {
                    heard(reparent->event);
                } else if (reparent->parent == root) {
                    // Back at the top level (a manager that goes gives its clients back): it may show there.
                    again.insert(reparent->window);
                } else {
                    // A manager put a client in a frame: what the client held goes with it, into the frame.
                    gone(reparent->window);
                    const xcb_window_t frame = PanelX11::topLevelOf(reparent->parent, watch);
                    if (frame != XCB_NONE) {
                        frames.insert(frame);
                        again.insert(frame);
                    }
                }
                break;
            }
            case XCB_CONFIGURE_NOTIFY: {
                const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(generic);
                if (configure->window == root) {
                    // The screen changed size: the struts count from its new edges.
                    const QSize size(configure->width, configure->height);
                    changed |= size != rootSize;
                    rootSize = size;
                } else if (configure->event == root) {
                    // A frame that holds a dock moved, and the dock with it.
                    if (held.count(configure->window) && !held[configure->window].docks.empty())
                        again.insert(configure->window);
                } else {
                    heard(configure->event);
                }
                break;
            }
            case XCB_PROPERTY_NOTIFY: {
                const auto* property = reinterpret_cast<const xcb_property_notify_event_t*>(generic);
                const xcb_atom_t atom = property->atom;
                if (atom == atoms.strutPartial || atom == atoms.strutOlder || atom == atoms.type ||
                    atom == atoms.wmState)
                    heard(property->window);
                break;
            }
            default:
                // An error for a request about a window gone meanwhile, or what else the masks bring.
                break;
            }
        }
        if (xcb_connection_has_error(watch)) {
            qCWarning(lcPopup) << "the desktop's docks are read at each opening: the X connection broke";
            close();
            changed = true;
            break;
        }
        if (again.empty())
            break;
        // The windows the events concern, read together; what came meanwhile is read in the next round.
        readAgain(again);
        changed = true;
    }
    if (!changed)
        return;
    const PanelDocks::Kept now = watch ? kept() : PanelDocks::Kept{};
    if (now == told && watch)
        return;
    told = now;
    qCDebug(lcPopup) << "desktop's docks changed:" << now.struts.size() << "struts and" << now.docks.size()
                     << "docks";
    Q_EMIT q.changed();
}

void PanelWindowDocks::Impl::readAgain(const std::set<xcb_window_t>& topLevels) {
    PanelDocks::Reading reading =
        PanelDocks::readTopLevels(watch, root, atoms, {topLevels.begin(), topLevels.end()}, rootSize);
    for (const xcb_window_t topLevel : topLevels) {
        const auto now = reading.held.find(topLevel);
        if (now == reading.held.end()) {
            forgetTopLevel(topLevel);
            continue;
        }
        follow(topLevel, now->second.follow);
        held[topLevel] = std::move(now->second);
    }
    qCDebug(lcPopup) << "desktop's docks read:" << topLevels.size() << "windows at the top level,"
                     << reading.windows << "windows";
}

std::optional<PanelDocks::Kept> PanelWindowDocks::Impl::readNow() {
    if (!started)
        start();
    if (watch) {
        // What the server has told so far, the screen's new size included, which Qt may have heard first.
        readEvents();
        if (watch)
            return kept();
    }
    if (!readWhole) {
        whole = PanelDocks::read();
        readWhole = true;
        if (!popup.isVisible())
            turnEnds.start();
    }
    return whole;
}

PanelWindowDocks::PanelWindowDocks(QWindow& popup, QObject* parent)
    : QObject(parent), d(std::make_unique<Impl>(*this, popup)) {
    d->turnEnds.setSingleShot(true);
    d->turnEnds.setInterval(0);
    const auto forgetWhole = [this] {
        d->readWhole = false;
        d->whole.reset();
    };
    connect(&d->turnEnds, &QTimer::timeout, this, [this, forgetWhole] {
        if (!d->popup.isVisible())
            forgetWhole();
    });
    connect(&popup, &QWindow::visibleChanged, this, [forgetWhole](bool visible) {
        if (!visible)
            forgetWhole();
    });
    // Read once the app runs, before the first opening asks.
    QTimer::singleShot(0, this, [this] {
        if (!d->started)
            d->start();
    });
}

PanelWindowDocks::~PanelWindowDocks() = default;

std::optional<QRect> PanelWindowDocks::freeArea(QScreen& screen) {
    const std::optional<PanelDocks::Kept> kept = d->readNow();
    if (!kept)
        return std::nullopt;
    return PanelDocks::freeAreaInQtPixels(screen.geometry(), screen.devicePixelRatio(), *kept);
}

} // namespace VantorMac
