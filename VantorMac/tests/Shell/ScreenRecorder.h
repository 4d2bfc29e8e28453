#pragma once

// What the screen shows where the popup is, read back as the user sees it: the root window's pixels (after
// the compositor, where one runs) in the columns of the popup's window, every row of the screen. A thread of
// its own reads them every few milliseconds, and at once when the window or the frame a window manager put it
// in changes its geometry; a test reads them too whenever it likes (after each frame the app drew). What the
// app drew is read from the window itself. Each picture says whether the window's shape had changed and the
// frame had not yet followed, as far as the events the server made before it read the picture tell.
//
// Each picture is kept as hashes of its rows and the pixels of one column, which is what the checks compare:
// a whole card is found by its outline down that column, and it is whole when its rows are those of a card
// the app drew, and the rows beyond it those of the desktop.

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
#include <deque>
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
    // Read after the window's shape changed and before the frame a window manager put it in took that change
    // up (as far as the server's notifications tell, read before the picture).
    bool betweenShapes = false;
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

// Reads what the screen shows in `strip` (a band of columns, every row) and keeps each picture that differs
// from the one before it.
class ScreenRecorder {
public:
    // Watches the geometry and the shape of `window` and of the frame a window manager puts it in, on a
    // connection of its own to `display`, the one that reads the screen.
    ScreenRecorder(const QString& display, const QRect& strip, const CardColumns& columns,
                   xcb_window_t window)
        : m_strip(strip), m_columns(columns), m_window(window) {
        m_connection = xcb_connect(display.toLatin1().constData(), nullptr);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t rootMask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &rootMask);
        const uint32_t windowMask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &windowMask);
        const xcb_query_extension_reply_t* shape = xcb_get_extension_data(m_connection, &xcb_shape_id);
        if (shape && shape->present) {
            m_shapeNotify = uint8_t(shape->first_event + XCB_SHAPE_NOTIFY);
            xcb_shape_select_input(m_connection, window, 1);
        }
        xcb_flush(m_connection);
        m_start = std::chrono::steady_clock::now();
        const QString folder = qEnvironmentVariable("VANTOR_TEST_PICTURES");
        if (!folder.isEmpty() && QDir().mkpath(folder))
            m_pictureFolder = folder;
    }
    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;
    ~ScreenRecorder() {
        stop();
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

    // Reads the desktop as it is before the window shows, beneath what the window will show: where the window
    // has an alpha channel, what it drew is laid over it. Kept as the first picture.
    RowPicture snapDesktop() {
        {
            const std::lock_guard lock(m_readMutex);
            m_desktop = readDrawable(m_connection, m_root, m_strip);
            if (!m_pictureFolder.isEmpty())
                m_desktop.save(m_pictureFolder + QStringLiteral("/desktop.png"));
        }
        return snap("desktop");
    }

    // Reads the screen now, from any thread, and keeps the picture if it differs from the last one kept.
    // Returns it either way.
    RowPicture snap(const char* when) {
        const std::lock_guard lock(m_readMutex);
        bool moved = takeEvents(std::nullopt);
        // The events the server made before it read the screen are in before the pixels, on the same
        // connection: what they told holds for the picture, and those made after it wait for the next one.
        const xcb_get_image_cookie_t request =
            xcb_get_image(m_connection, XCB_IMAGE_FORMAT_Z_PIXMAP, m_root, int16_t(m_strip.x()),
                          int16_t(m_strip.y()), uint16_t(m_strip.width()), uint16_t(m_strip.height()), ~0u);
        const XReply<xcb_get_image_reply_t> pixels(xcb_get_image_reply(m_connection, request, nullptr));
        moved = takeEvents(uint16_t(request.sequence)) || moved;
        const bool betweenShapes = m_windowReshaped;
        QImage image;
        if (pixels && xcb_get_image_data_length(pixels.get()) == m_strip.width() * m_strip.height() * 4)
            image = QImage(xcb_get_image_data(pixels.get()), m_strip.width(), m_strip.height(),
                           QImage::Format_RGB32)
                        .copy();
        RowPicture picture = rowPictureOf(image, m_columns);
        picture.step = m_step;
        picture.when = when;
        picture.at = std::chrono::steady_clock::now() - m_start;
        picture.geometry = m_strip;
        picture.betweenShapes = betweenShapes;
        if (moved && picture.when == std::string("poll"))
            picture.when = "geometry";
        const std::lock_guard keep(m_mutex);
        if (!image.isNull() && (m_pictures.empty() || m_pictures.back().rows != picture.rows ||
                                m_pictures.back().betweenShapes != picture.betweenShapes)) {
            m_pictures.push_back(picture);
            if (!m_pictureFolder.isEmpty())
                image.save(QStringLiteral("%1/screen-%2-%3-%4.png")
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
        QImage image = readDrawable(m_connection, m_window, QRect(QPoint(), picture.geometry.size()));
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
                const int offset = picture.geometry.x() - m_strip.x();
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

    // Every picture kept so far, in order.
    std::vector<RowPicture> pictures() const {
        const std::lock_guard lock(m_mutex);
        return m_pictures;
    }
    // How often the screen was read.
    int reads() const { return m_reads; }

private:
    void watch() {
        pollfd descriptor{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        while (m_running) {
            ::poll(&descriptor, 1, 4);
            snap("poll");
        }
    }

    // Takes the events the connection has, those made before the request `before` where one is given (the
    // others are kept for the next time): whether the window or its frame moved, mapped or went into another
    // window. Follows the frame's shape against the window's.
    bool takeEvents(std::optional<uint16_t> before) {
        while (true) {
            if (XReply<xcb_generic_event_t> event(xcb_poll_for_event(m_connection)); event)
                m_pending.push_back(std::move(event));
            else
                break;
        }
        bool moved = false;
        while (!m_pending.empty()) {
            const xcb_generic_event_t& event = *m_pending.front();
            if (before && int16_t(uint16_t(event.sequence - *before)) >= 0)
                break;
            const uint8_t type = event.response_type & 0x7f;
            moved = moved || type == XCB_CONFIGURE_NOTIFY || type == XCB_MAP_NOTIFY ||
                    type == XCB_UNMAP_NOTIFY || type == XCB_REPARENT_NOTIFY;
            if (type == XCB_REPARENT_NOTIFY &&
                reinterpret_cast<const xcb_reparent_notify_event_t&>(event).window == m_window)
                followFrame();
            if (m_shapeNotify && type == m_shapeNotify) {
                const auto& shape = reinterpret_cast<const xcb_shape_notify_event_t&>(event);
                // The frame follows the window: until it did, the two differ.
                if (shape.shape_kind == XCB_SHAPE_SK_BOUNDING && shape.affected_window == m_window)
                    m_windowReshaped = m_frame != XCB_NONE;
                else if (shape.shape_kind == XCB_SHAPE_SK_BOUNDING && shape.affected_window == m_frame)
                    m_windowReshaped = false;
            }
            m_pending.pop_front();
        }
        return moved;
    }

    // The frame the window is in now: the top-level window that holds it; its shape changes are watched.
    void followFrame() {
        xcb_window_t frame = XCB_NONE;
        for (xcb_window_t window = m_window;;) {
            const XReply<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr));
            if (!tree || tree->parent == XCB_NONE || tree->parent == tree->root)
                break;
            window = frame = tree->parent;
        }
        m_frame = frame;
        m_windowReshaped = false;
        if (m_frame != XCB_NONE && m_shapeNotify)
            xcb_shape_select_input(m_connection, m_frame, 1);
        xcb_flush(m_connection);
    }

    QRect m_strip;
    CardColumns m_columns;
    xcb_window_t m_window;
    xcb_window_t m_root = XCB_NONE;
    // One connection reads the screen and hears of the window: its events come in order with its replies.
    xcb_connection_t* m_connection = nullptr;
    std::deque<XReply<xcb_generic_event_t>> m_pending;
    uint8_t m_shapeNotify = 0;
    // The frame the window is in (none: a top level of its own), and whether the window's shape changed
    // since the frame's last did. Both under the read mutex.
    xcb_window_t m_frame = XCB_NONE;
    bool m_windowReshaped = false;
    std::chrono::steady_clock::time_point m_start;
    QString m_pictureFolder;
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
