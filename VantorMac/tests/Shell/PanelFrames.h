#pragma once

// What the X server shows of the popup, read back the way a user sees it: the place and pixels of the part of
// the window that shows after each frame, and the whole card those pixels must hold. Qt draws offscreen in
// the shell's test program, so a test that reads frames runs again in a child of it
// (runCurrentTestOnXServer), on an X server of its own, drawing on its GUI thread with the software renderer:
// each frame is then read back as it is swapped.

#include "VantorMac/tests/Shell/FakeXDesktop.h"

#include <QColor>
#include <QImage>
#include <QRect>

#include <xcb/shape.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace VantorTest {

inline std::string rectText(const QRect& rect) {
    return std::to_string(rect.x()) + "," + std::to_string(rect.y()) + " " + std::to_string(rect.width()) +
           "x" + std::to_string(rect.height());
}

// What the X server shows of a window: where the part of it that shows (within its shape) is on the screen,
// its pixels there, and the window as a whole.
struct XPicture {
    QRect geometry;
    QImage image;
    QRect window;
    // The part that shows, in the window.
    QRect shown;
    // The part that must hold the card exactly, in the window: the window's shape, or, where it keeps its
    // whole shape and draws clear beyond the card, the part that takes the pointer.
    QRect card;
    // Beyond that part, the window is clear: nothing of it shows where a compositor lays it over the desktop.
    bool clearBeyond = true;
    // Where it is not, the first pixel that is not clear.
    QPoint notClearAt;
};

// Where `window` is on the screen; none if the server cannot say.
inline std::optional<QRect> screenRectOf(xcb_connection_t* connection, xcb_window_t window) {
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    const XReply<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(connection, xcb_get_geometry(connection, window), nullptr));
    const XReply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
        connection, xcb_translate_coordinates(connection, window, root, 0, 0), nullptr));
    if (!geometry || !origin)
        return std::nullopt;
    return QRect(origin->dst_x, origin->dst_y, geometry->width, geometry->height);
}

// The pixels of `drawable` in `rect`, as the server holds them; a null image if it cannot read them. 32 bits
// a pixel: with an alpha channel (a popup with a shadow) as Qt's premultiplied ARGB lays them out, else
// opaque.
inline QImage readDrawable(xcb_connection_t* connection, xcb_drawable_t drawable, const QRect& rect) {
    const XReply<xcb_get_image_reply_t> pixels(xcb_get_image_reply(
        connection,
        xcb_get_image(connection, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(rect.x()), int16_t(rect.y()),
                      uint16_t(rect.width()), uint16_t(rect.height()), ~0u),
        nullptr));
    if (!pixels || (pixels->depth != 24 && pixels->depth != 32) ||
        xcb_get_image_data_length(pixels.get()) != rect.width() * rect.height() * 4)
        return {};
    return QImage(xcb_get_image_data(pixels.get()), rect.width(), rect.height(),
                  pixels->depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32)
        .copy();
}

// Reads windows' pixels into memory it shares with the X server (MIT-SHM), which copies them there itself: a
// read is then no reply of up to megabytes through the socket into a fresh buffer, for a read at every frame
// or a few hundred times a second. The memory grows to the largest read. Where the server offers no shared
// memory, each read is a plain reply (readDrawable). Reads on one connection from one thread at a time.
class SharedImageReader {
public:
    explicit SharedImageReader(xcb_connection_t* connection) : m_connection(connection) {
        const xcb_query_extension_reply_t* shm = xcb_get_extension_data(connection, &xcb_shm_id);
        m_shared = shm && shm->present;
    }
    SharedImageReader(const SharedImageReader&) = delete;
    SharedImageReader& operator=(const SharedImageReader&) = delete;
    // Lets go of the memory; before the connection closes.
    ~SharedImageReader() { detach(); }

    xcb_connection_t* connection() const { return m_connection; }

    // The pixels of `drawable` in `rect`, as readDrawable() reads them; a null image if they cannot be read.
    // It shares the memory of the next read: use or copy it before that.
    QImage read(xcb_drawable_t drawable, const QRect& rect) {
        const size_t size = size_t(rect.width()) * size_t(rect.height()) * 4;
        if (!m_shared || (size > m_size && !attach(size)))
            return readDrawable(m_connection, drawable, rect);
        const XReply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
            m_connection,
            xcb_shm_get_image(m_connection, drawable, int16_t(rect.x()), int16_t(rect.y()),
                              uint16_t(rect.width()), uint16_t(rect.height()), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                              m_segment, 0),
            nullptr));
        // The server refuses a window's part beyond the screen here, where a plain read gives a redirected
        // window's whole content.
        if (!reply)
            return readDrawable(m_connection, drawable, rect);
        if ((reply->depth != 24 && reply->depth != 32) || reply->size != size)
            return {};
        return QImage(m_memory, rect.width(), rect.height(),
                      reply->depth == 32 ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    }

private:
    // Shares `size` bytes with the server in place of what it shared before; where it cannot, reads go
    // through the socket from then on.
    bool attach(size_t size) {
        detach();
        const int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        void* memory = id < 0 ? reinterpret_cast<void*>(-1) : shmat(id, nullptr, 0);
        if (memory == reinterpret_cast<void*>(-1)) {
            if (id >= 0)
                shmctl(id, IPC_RMID, nullptr);
            m_shared = false;
            return false;
        }
        const xcb_shm_seg_t segment = xcb_generate_id(m_connection);
        const XReply<xcb_generic_error_t> error(
            xcb_request_check(m_connection, xcb_shm_attach_checked(m_connection, segment, uint32_t(id), 0)));
        // The server holds the segment now (or never will): it goes once both let go of it.
        shmctl(id, IPC_RMID, nullptr);
        if (error) {
            shmdt(memory);
            m_shared = false;
            return false;
        }
        m_memory = static_cast<uchar*>(memory);
        m_size = size;
        m_segment = segment;
        return true;
    }
    void detach() {
        if (!m_memory)
            return;
        xcb_shm_detach(m_connection, m_segment);
        xcb_flush(m_connection);
        shmdt(m_memory);
        m_memory = nullptr;
        m_size = 0;
    }

    xcb_connection_t* m_connection;
    bool m_shared = false;
    uchar* m_memory = nullptr;
    size_t m_size = 0;
    xcb_shm_seg_t m_segment = 0;
};

// The part of `window` that takes the pointer, in it: the extents of its input shape; none where that is
// the whole window.
inline std::optional<QRect> inputPartOf(xcb_connection_t* connection, xcb_window_t window,
                                        const QRect& whole) {
    const XReply<xcb_shape_get_rectangles_reply_t> input(xcb_shape_get_rectangles_reply(
        connection, xcb_shape_get_rectangles(connection, window, XCB_SHAPE_SK_INPUT), nullptr));
    if (!input)
        return std::nullopt;
    QRect extents;
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(input.get());
    for (int i = 0; i < xcb_shape_get_rectangles_rectangles_length(input.get()); ++i)
        extents |= QRect(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
    if (extents.contains(whole))
        return std::nullopt;
    return extents;
}

// What shows of `window`: within its shape where it has one; where it keeps its whole shape and draws clear
// beyond its card (a popup where a compositor runs), the card: the part that takes the pointer with
// `shadowMargin` of room around it for its shadow, and the rest of the window must be clear but for the
// shadow, which falls `shadowDrop` lower.
inline XPicture pictureOf(SharedImageReader& reader, xcb_window_t window, int shadowMargin = 0,
                          int shadowDrop = 0) {
    xcb_connection_t* connection = reader.connection();
    const std::optional<QRect> onScreen = screenRectOf(connection, window);
    if (!onScreen)
        return {};
    XPicture picture;
    picture.window = *onScreen;
    const QRect whole(QPoint(), onScreen->size());
    picture.shown = whole;
    picture.card = whole;
    const XReply<xcb_shape_query_extents_reply_t> shape(
        xcb_shape_query_extents_reply(connection, xcb_shape_query_extents(connection, window), nullptr));
    bool cardOnly = false;
    if (shape && shape->bounding_shaped) {
        picture.shown &= QRect(shape->bounding_shape_extents_x, shape->bounding_shape_extents_y,
                               shape->bounding_shape_extents_width, shape->bounding_shape_extents_height);
        picture.card = picture.shown;
    } else if (const std::optional<QRect> input = inputPartOf(connection, window, whole)) {
        picture.shown = input->adjusted(-shadowMargin, -shadowMargin, shadowMargin, shadowMargin) & whole;
        picture.card = *input & whole;
        cardOnly = true;
    }
    picture.geometry = picture.shown.translated(picture.window.topLeft());
    if (!cardOnly) {
        picture.image = reader.read(window, picture.shown).copy();
        return picture;
    }
    const QImage all = reader.read(window, whole);
    if (all.isNull())
        return picture;
    picture.image = all.copy(picture.shown);
    const QRect withShadow = picture.shown.adjusted(0, 0, 0, shadowDrop);
    const bool alpha = all.hasAlphaChannel();
    for (int y = 0; y < all.height() && picture.clearBeyond; ++y) {
        const auto* line = reinterpret_cast<const uint32_t*>(all.constScanLine(y));
        // Whether the columns `from` to `to` of this row are clear; where one is not, notes it.
        const auto clear = [&](int from, int to) {
            for (int x = from; x < to; ++x) {
                if (!alpha || qAlpha(line[x]) != 0) {
                    picture.clearBeyond = false;
                    picture.notClearAt = QPoint(x, y);
                    return false;
                }
            }
            return true;
        };
        // Beyond the card and its shadow: the whole row, or the columns beside them.
        if (y < withShadow.top() || y > withShadow.bottom())
            clear(0, all.width());
        else if (clear(0, std::clamp(withShadow.left(), 0, all.width())))
            clear(std::clamp(withShadow.right() + 1, 0, all.width()), all.width());
    }
    return picture;
}

// The panel's card as a picture of its window shows it: the rows its outline spans down column `x` (one in
// the card's padding, past its rounded corners, where the outline lies over the card's own colour and not
// over content that scrolls beneath it), inside the part `part` that must hold it (in the picture; with
// `margin` of room around it for its shadow, which falls `shadowDrop` pixels lower), at the edge of it that
// stays in place (`fixedBottom`) when the window is taller than the card; and the columns it spans halfway
// down, the part's first and last.
struct CardInPicture {
    int top = -1;
    int bottom = -1; // the last row
    int left = -1;
    int right = -1;    // the last column
    std::string fault; // empty when the card is whole
};

// Finds the card in `image` and says why it is not whole: a cut card lacks an edge of its outline, a shifted
// one is away from the edge that stays, a partly drawn one has holes. Beyond the card (and its shadow) the
// window is clear, or of the panel's own colour `window` where it has no alpha channel: never old pixels.
inline CardInPicture cardIn(const QImage& image, int x, const QRect& part, int margin, int shadowDrop,
                            bool fixedBottom, const QColor& outline, const QColor& window) {
    CardInPicture card;
    if (image.isNull()) {
        card.fault = "no picture";
        return card;
    }
    const auto near = [](const QColor& a, const QColor& b) {
        return a.alpha() == b.alpha() && qAbs(a.red() - b.red()) <= 2 && qAbs(a.green() - b.green()) <= 2 &&
               qAbs(a.blue() - b.blue()) <= 2;
    };
    for (int y = 0; y < image.height(); ++y) {
        if (near(image.pixelColor(x, y), outline)) {
            card.bottom = y;
            if (card.top < 0)
                card.top = y;
        }
    }
    const std::string rows = "outline rows " + std::to_string(card.top) + ".." + std::to_string(card.bottom) +
                             " of " + std::to_string(image.height());
    if (card.top < part.top() || card.bottom > part.bottom()) {
        card.fault = rows + ": not inside rows " + std::to_string(part.top()) + ".." +
                     std::to_string(part.bottom()) + " that hold the card";
        return card;
    }
    if (fixedBottom ? card.bottom != part.bottom() : card.top != part.top()) {
        card.fault = rows + ": away from the edge that stays";
        return card;
    }
    for (int y = card.top; y <= card.bottom; ++y) {
        if (image.pixelColor(x, y).alpha() != 255) {
            card.fault = rows + ": a hole at row " + std::to_string(y);
            return card;
        }
    }
    // Halfway down, the outline's first and last columns: nothing of the page comes as near to the sides.
    const int middle = (card.top + card.bottom) / 2;
    for (int column = 0; column < image.width(); ++column) {
        if (near(image.pixelColor(column, middle), outline)) {
            card.right = column;
            if (card.left < 0)
                card.left = column;
        }
    }
    if (card.left != part.left() || card.right != part.right()) {
        card.fault = rows + ", outline columns " + std::to_string(card.left) + ".." +
                     std::to_string(card.right) + ": not columns " + std::to_string(part.left()) + ".." +
                     std::to_string(part.right()) + " that hold the card";
        return card;
    }
    const bool clear = image.hasAlphaChannel();
    const QColor beyond = clear ? QColor(0, 0, 0, 0) : window;
    const int from = fixedBottom ? 0 : card.bottom + margin + 1;
    const int to = fixedBottom ? card.top - margin : image.height();
    const int below = fixedBottom ? from : from + shadowDrop;
    for (int y = below; y < to; ++y) {
        for (int column = 0; column < image.width(); ++column) {
            const QColor pixel = image.pixelColor(column, y);
            if (clear ? pixel.alpha() != 0 : !near(pixel, beyond)) {
                card.fault = rows + ": beyond the card, row " + std::to_string(y) + " holds " +
                             pixel.name(QColor::HexArgb).toStdString();
                return card;
            }
        }
    }
    return card;
}

// The window's geometry as the X server reports it to a client that watches it: every change, in order.
class XGeometryWatch {
public:
    XGeometryWatch(const QString& display, xcb_window_t window) : m_window(window) {
        m_connection = xcb_connect(display.toLatin1().constData(), nullptr);
        const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &mask);
        const XReply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(m_connection, xcb_get_geometry(m_connection, window), nullptr));
        if (geometry)
            m_current = QRect(geometry->x, geometry->y, geometry->width, geometry->height);
    }
    XGeometryWatch(const XGeometryWatch&) = delete;
    XGeometryWatch& operator=(const XGeometryWatch&) = delete;
    ~XGeometryWatch() { xcb_disconnect(m_connection); }

    // The geometries the window had while mapped: the one it mapped with, then each change; and how often it
    // mapped. Reads what the server has sent so far.
    const std::vector<QRect>& shownGeometries() {
        while (true) {
            const XReply<xcb_generic_event_t> event(xcb_poll_for_event(m_connection));
            if (!event)
                break;
            switch (event->response_type & 0x7f) {
            case XCB_CONFIGURE_NOTIFY: {
                const auto* configure = reinterpret_cast<const xcb_configure_notify_event_t*>(event.get());
                if (configure->window != m_window)
                    break;
                m_current = QRect(configure->x, configure->y, configure->width, configure->height);
                if (m_mapped)
                    m_shown.push_back(m_current);
                break;
            }
            case XCB_MAP_NOTIFY:
                m_mapped = true;
                ++m_maps;
                m_shown.push_back(m_current);
                break;
            case XCB_UNMAP_NOTIFY:
                m_mapped = false;
                break;
            default:
                break;
            }
        }
        return m_shown;
    }
    int maps() {
        shownGeometries();
        return m_maps;
    }

private:
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_window;
    QRect m_current;
    bool m_mapped = false;
    int m_maps = 0;
    std::vector<QRect> m_shown;
};

} // namespace VantorTest
