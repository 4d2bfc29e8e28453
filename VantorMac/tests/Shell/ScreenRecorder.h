#pragma once

// What the screen shows, read back as the user sees it: the root window's pixels (after the compositor, where
// one runs), the whole screen. A thread of its own reads them every few milliseconds, and at once when a
// window maps, unmaps or changes its geometry; a test reads them too whenever it likes (after each frame the
// app drew). What the app drew is read from the window itself.
//
// Each picture is kept as hashes of its rows across the popup's columns (the strip) and the pixels of one
// column there, which is what the checks compare: a whole card is found by its outline down that column, and
// it is whole when its rows are those of a card the app drew, and the rows beyond it those of the desktop.
// Beside the strip the screen must be the desktop as it was: each picture says where it is not. Each picture
// also says what of the popup's window showed as it was taken (its bounding shape): where the part beyond the
// card shows what lay there before, as on a server that keeps no window's contents, only that says it shows.

#include "VantorMac/tests/Shell/PanelFrames.h"

#include <QColor>
#include <QDir>
#include <QImage>
#include <QRect>

#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace VantorTest {

// Where a card is looked for in a picture of the window's columns: down the outline column (in the card's
// padding, past its rounded corners, where nothing lies on the card), and across the inner columns (between
// the rounded corners, where every pixel of the card is opaque and shows as the app drew it).
struct CardColumns {
    int outline = 0;
    int innerLeft = 0;
    int innerRight = 0; // exclusive
};

// A picture, boiled down.
struct RowPicture {
    int step = 0;
    std::string when; // "poll", "geometry", "frame", "settle", ...
    std::chrono::nanoseconds at{};
    // Where the picture lies on the screen: the strip, or the window for a frame the app drew.
    QRect geometry;
    std::vector<uint64_t> rows;   // each row, across the picture
    std::vector<uint64_t> inner;  // each row, across the inner columns
    std::vector<uint32_t> column; // the outline column, as 0xRRGGBB
    // The first row of the screen where the screen beside the strip is not the desktop; -1: nowhere.
    int changedBeside = -1;
    // What of the popup's window shows on the screen as the picture was taken (its bounding shape): none
    // where it does not show, or where it changed while the picture was read.
    std::optional<QRect> windowShown;
};

inline uint64_t hashPixels(const uint32_t* pixels, int count) {
    uint64_t hash = 1469598103934665603ull;
    for (int i = 0; i < count; ++i) {
        hash ^= pixels[i] & 0xffffffu;
        hash *= 1099511628211ull;
    }
    return hash;
}

// The picture `image` (32 bits a pixel, any alpha ignored) boiled down along `columns`.
inline RowPicture rowPictureOf(const QImage& image, const CardColumns& columns) {
    RowPicture picture;
    const int width = image.width();
    picture.rows.reserve(size_t(image.height()));
    picture.inner.reserve(size_t(image.height()));
    picture.column.reserve(size_t(image.height()));
    for (int y = 0; y < image.height(); ++y) {
        const auto* line = reinterpret_cast<const uint32_t*>(image.constScanLine(y));
        picture.rows.push_back(hashPixels(line, width));
        picture.inner.push_back(hashPixels(line + columns.innerLeft, columns.innerRight - columns.innerLeft));
        picture.column.push_back(line[columns.outline] & 0xffffffu);
    }
    return picture;
}

// `over` (premultiplied) laid over the opaque `under`, as a compositor lays a window with an alpha channel
// over what lies beneath it (Porter-Duff "over", rounded as the X render extension's software does).
inline uint32_t compositeOver(uint32_t over, uint32_t under) {
    const uint32_t transparency = 255 - (over >> 24);
    uint32_t result = 0;
    for (int shift = 0; shift < 24; shift += 8) {
        uint32_t t = ((under >> shift) & 0xffu) * transparency + 0x80u;
        t = ((t + (t >> 8)) >> 8) + ((over >> shift) & 0xffu);
        result |= std::min(t, 255u) << shift;
    }
    return result;
}

// The card a picture shows: the first and last rows of its outline down the outline column; none: -1.
struct CardRows {
    int top = -1;
    int bottom = -1;
    int height() const { return bottom - top + 1; }
};

// The card's colours are greys, and the desktop's picture is far from any grey, dimmed by a shadow or not;
// the bar is black. The outline is the first and last grey down the column that is not the panel's own
// colour `plain` (which the card's padding has inside the outline, and which may lie beyond it for a moment).
// At a fractional scale the outline falls between two rows, which the renderer blends: it is still a grey.
inline CardRows cardRowsOf(const RowPicture& picture, QRgb plain) {
    const auto outline = [plain](uint32_t pixel) {
        const int high = std::max({qRed(pixel), qGreen(pixel), qBlue(pixel)});
        const int low = std::min({qRed(pixel), qGreen(pixel), qBlue(pixel)});
        return high - low <= 12 && high >= 16 && (pixel & 0xffffffu) != (plain & 0xffffffu);
    };
    CardRows card;
    for (int y = 0; y < int(picture.column.size()); ++y) {
        if (outline(picture.column[y])) {
            if (card.top < 0)
                card.top = y;
            card.bottom = y;
        }
    }
    return card;
}

// One card as the pixels show it, whatever its place: its height and its rows' inner hashes, as one number.
inline uint64_t cardSignature(const RowPicture& picture, const CardRows& card) {
    std::vector<uint64_t> signature{uint64_t(card.height())};
    signature.insert(signature.end(), picture.inner.begin() + card.top,
                     picture.inner.begin() + card.bottom + 1);
    return hashPixels(reinterpret_cast<const uint32_t*>(signature.data()), int(signature.size() * 2));
}

// The whole screen of `connection`'s first root window, as the server shows it now; a null image if it
// cannot be read.
inline QImage readScreen(xcb_connection_t* connection) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    return readDrawable(connection, screen->root, QRect(QPoint(), rootSizeNow(connection)));
}

// Reads what the screen shows and keeps each picture that differs from the one before it, boiled down to the
// popup's columns (`strip`, every row) and whether the screen beside them is the desktop.
class ScreenRecorder {
public:
    // `desktop`: the whole screen as it was before the popup showed. Reads, and hears of the windows'
    // changes, on a connection of its own to `display`; `window` is the popup's.
    ScreenRecorder(const QString& display, const QImage& desktop, const QRect& strip,
                   const CardColumns& columns, xcb_window_t window)
        : m_strip(strip), m_columns(columns), m_window(window), m_desktop(desktop) {
        m_connection = xcb_connect(display.toLatin1().constData(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        m_root = screen->root;
        m_screen = QRect(QPoint(), rootSizeNow(m_connection));
        const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &rootMask);
        xcb_flush(m_connection);
        m_reader.emplace(m_connection);
        m_start = std::chrono::steady_clock::now();
        const QString folder = qEnvironmentVariable("VANTOR_TEST_PICTURES");
        if (!folder.isEmpty() && QDir().mkpath(folder))
            m_pictureFolder = folder + QStringLiteral("/recording-%1").arg(++s_recordings);
        if (!m_pictureFolder.isEmpty())
            QDir().mkpath(m_pictureFolder);
    }
    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;
    ~ScreenRecorder() {
        stop();
        m_reader.reset();
        xcb_disconnect(m_connection);
    }

    const QRect& strip() const { return m_strip; }
    const CardColumns& columns() const { return m_columns; }

    // Reads every few milliseconds, and at each change of geometry, from now on.
    void start() {
        m_running = true;
        m_thread = std::thread([this] { watch(); });
    }
    void stop() {
        m_running = false;
        if (m_thread.joinable())
            m_thread.join();
    }

    void setStep(int step) { m_step = step; }
    int step() const { return m_step; }

    // The desktop as it was, boiled down as the pictures are.
    RowPicture desktopPicture() const {
        RowPicture picture = rowPictureOf(m_desktop.copy(m_strip), m_columns);
        picture.when = "desktop";
        picture.geometry = m_strip;
        return picture;
    }

    // Reads the screen now, from any thread, and keeps the picture if it differs from the last one kept.
    // Returns it either way. `whole`: the whole screen, and whether it is the desktop beside the strip; else
    // the strip alone (a read of a fifth of the screen), which says nothing of what lies beside it.
    RowPicture snap(const char* when, bool whole = true) {
        const std::lock_guard lock(m_readMutex);
        const bool moved = takeEvents();
        whole = whole || moved;
        const std::optional<QRect> shownBefore = windowShown();
        const QImage screen = whole ? m_reader->read(m_root, m_screen) : QImage();
        // The strip, in the screen's pixels where the whole screen was read.
        const QImage image =
            !whole            ? m_reader->read(m_root, m_strip)
            : screen.isNull() ? QImage()
                              : QImage(screen.constScanLine(m_strip.y()) + m_strip.x() * 4, m_strip.width(),
                                       m_strip.height(), screen.bytesPerLine(), screen.format());
        RowPicture picture = rowPictureOf(image, m_columns);
        picture.step = m_step;
        picture.when = when;
        picture.at = std::chrono::steady_clock::now() - m_start;
        picture.geometry = m_strip;
        if (!screen.isNull())
            picture.changedBeside = firstChangeBeside(screen);
        if (const std::optional<QRect> shownAfter = windowShown(); shownAfter == shownBefore)
            picture.windowShown = shownAfter;
        if (moved && picture.when == std::string("poll"))
            picture.when = "geometry";
        const std::lock_guard keep(m_mutex);
        if (!image.isNull() && (m_pictures.empty() || m_pictures.back().rows != picture.rows ||
                                m_pictures.back().windowShown != picture.windowShown ||
                                (whole && m_pictures.back().changedBeside != picture.changedBeside))) {
            m_pictures.push_back(picture);
            if (!m_pictureFolder.isEmpty())
                (whole ? screen : image)
                    .save(QStringLiteral("%1/screen-%2-%3-%4.png")
                              .arg(m_pictureFolder)
                              .arg(m_pictures.size(), 4, 10, QLatin1Char('0'))
                              .arg(picture.step)
                              .arg(QString::fromStdString(picture.when)));
        }
        ++m_reads;
        return picture;
    }

    // What the window itself holds now, as the app drew it (a compositor's copy of it where one runs), from
    // any thread: kept as a frame, with the window's place on the screen.
    RowPicture readWindow(const char* when) {
        const std::lock_guard lock(m_readMutex);
        const std::optional<QRect> onScreen = screenRectOf(m_connection, m_window);
        RowPicture picture;
        picture.step = m_step;
        picture.when = when;
        picture.at = std::chrono::steady_clock::now() - m_start;
        if (!onScreen)
            return picture;
        picture.geometry = *onScreen;
        QImage image = m_reader->read(m_window, QRect(QPoint(), picture.geometry.size()));
        if (image.isNull())
            return picture;
        if (!m_pictureFolder.isEmpty())
            image.save(QStringLiteral("%1/raw-%2.png")
                           .arg(m_pictureFolder)
                           .arg(m_windowPictures + 1, 4, 10, QLatin1Char('0')));
        // As the screen shows it, where it is: over the desktop, where the window has an alpha channel.
        if (image.hasAlphaChannel() && !m_desktop.isNull()) {
            for (int y = 0; y < image.height(); ++y) {
                const int screenY = picture.geometry.y() + y;
                if (screenY < 0 || screenY >= m_desktop.height())
                    continue;
                auto* line = reinterpret_cast<uint32_t*>(image.scanLine(y));
                const auto* under = reinterpret_cast<const uint32_t*>(m_desktop.constScanLine(screenY));
                const int offset = picture.geometry.x();
                for (int x = 0; x < image.width(); ++x) {
                    if (x + offset >= 0 && x + offset < m_desktop.width())
                        line[x] = 0xff000000u | compositeOver(line[x], under[x + offset]);
                }
            }
        }
        RowPicture rows = rowPictureOf(image, m_columns);
        picture.rows = std::move(rows.rows);
        picture.inner = std::move(rows.inner);
        picture.column = std::move(rows.column);
        if (!m_pictureFolder.isEmpty()) {
            const std::lock_guard keep(m_mutex);
            image.save(QStringLiteral("%1/window-%2-%3-%4.png")
                           .arg(m_pictureFolder)
                           .arg(++m_windowPictures, 4, 10, QLatin1Char('0'))
                           .arg(picture.step)
                           .arg(QString::fromStdString(picture.when)));
        }
        return picture;
    }

    // Whether anything of the popup's window shows on the screen now, from any thread.
    bool windowShows() {
        const std::lock_guard lock(m_readMutex);
        const std::optional<QRect> shown = windowShown();
        return shown && !shown->isEmpty();
    }

    // Every picture kept so far, in order.
    std::vector<RowPicture> pictures() const {
        const std::lock_guard lock(m_mutex);
        return m_pictures;
    }
    // How often the screen was read.
    int reads() const { return m_reads; }

private:
    // The strip at every read, the whole screen at every tenth and as windows move: what lies beside the
    // strip changes as the window manager and the compositor draw, which they do from one frame to the next.
    void watch() {
        pollfd descriptor{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        for (int read = 0; m_running; ++read) {
            ::poll(&descriptor, 1, 4);
            snap("poll", read % 10 == 0);
        }
    }

    // What of the popup's window shows on the screen: where it is mapped, the window on the screen less what
    // its bounding shape leaves out. Asked in one go, answered in one wait.
    std::optional<QRect> windowShown() {
        const auto attributesAsked = xcb_get_window_attributes(m_connection, m_window);
        const auto geometryAsked = xcb_get_geometry(m_connection, m_window);
        const auto originAsked = xcb_translate_coordinates(m_connection, m_window, m_root, 0, 0);
        const auto shapeAsked = xcb_shape_query_extents(m_connection, m_window);
        const XReply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(m_connection, attributesAsked, nullptr));
        const XReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(m_connection, geometryAsked, nullptr));
        const XReply<xcb_translate_coordinates_reply_t> origin(
            xcb_translate_coordinates_reply(m_connection, originAsked, nullptr));
        const XReply<xcb_shape_query_extents_reply_t> shape(
            xcb_shape_query_extents_reply(m_connection, shapeAsked, nullptr));
        if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || !geometry || !origin || !shape)
            return std::nullopt;
        const QRect onScreen(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
        if (!shape->bounding_shaped)
            return onScreen;
        return QRect(shape->bounding_shape_extents_x, shape->bounding_shape_extents_y,
                     shape->bounding_shape_extents_width, shape->bounding_shape_extents_height)
                   .translated(onScreen.topLeft()) &
               onScreen;
    }

    // Takes the events the connection has: whether a window moved, mapped or unmapped since last time.
    bool takeEvents() {
        bool moved = false;
        while (true) {
            const XReply<xcb_generic_event_t> event(xcb_poll_for_event(m_connection));
            if (!event)
                return moved;
            const uint8_t type = event->response_type & 0x7f;
            moved =
                moved || type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY || type == XCB_UNMAP_NOTIFY;
        }
    }

    // The first row where `screen` beside the strip is not the desktop; -1 where it is everywhere.
    int firstChangeBeside(const QImage& screen) const {
        if (screen.size() != m_desktop.size() || screen.format() != m_desktop.format())
            return 0;
        const int left = m_strip.x();
        const int right = m_strip.x() + m_strip.width();
        for (int y = 0; y < screen.height(); ++y) {
            const auto* now = reinterpret_cast<const uint32_t*>(screen.constScanLine(y));
            const auto* was = reinterpret_cast<const uint32_t*>(m_desktop.constScanLine(y));
            if (std::memcmp(now, was, size_t(left) * 4) != 0 ||
                std::memcmp(now + right, was + right, size_t(screen.width() - right) * 4) != 0)
                return y;
        }
        return -1;
    }

    QRect m_strip;
    CardColumns m_columns;
    xcb_window_t m_window;
    xcb_window_t m_root = XCB_NONE;
    QRect m_screen;
    // One connection reads the screen and hears of the window: its events come in order with its replies.
    xcb_connection_t* m_connection = nullptr;
    std::optional<SharedImageReader> m_reader; // on m_connection, under m_readMutex
    std::chrono::steady_clock::time_point m_start;
    // The folder this recording keeps its pictures in, one for each recording of the test.
    QString m_pictureFolder;
    static inline std::atomic<int> s_recordings{0};
    QImage m_desktop;
    std::atomic<bool> m_running{false};
    std::atomic<int> m_step{0};
    std::atomic<int> m_reads{0};
    int m_windowPictures = 0;
    std::thread m_thread;
    std::mutex m_readMutex;
    mutable std::mutex m_mutex;
    std::vector<RowPicture> m_pictures;
};

} // namespace VantorTest
