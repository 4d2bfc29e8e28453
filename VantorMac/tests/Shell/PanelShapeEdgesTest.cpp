// Where the popup's shapes put an edge of Qt's pixels that falls between the server's pixels, against where
// the scene graph draws it: at 1.25, 1.5 and 1.75, with the default renderer and with the software one, for
// rectangles that start and end at every phase of an edge against the server's pixels (the frames of the
// panel itself meet only the phases its content happens to lay out at). The default renderer draws a hard
// edge (the opaque card's) on exactly the rows and columns the shape holds, and an antialiased one (the
// card's where a compositor runs) over every row and column the shape holds by half or more, and over those
// beside it by half or less. The software renderer draws every straight edge hard, and an upright one on
// exactly half a pixel a column right of the default renderer's, and so of the shape's.

#include "VantorMac/Popup/PanelWindowX11.h"

#include "VantorMac/tests/Shell/PanelFrames.h"
#include "tests/support/CaseName.h"

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QtGui/qguiapplication_platform.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Rendering {
    const char* name;
    double scale;
    bool softwareRenderer;
};

const Rendering renderings[] = {
    {"SoftwareAtOneAndAQuarter", 1.25, true},      {"SoftwareAtOneAndAHalf", 1.5, true},
    {"SoftwareAtOneAndThreeQuarters", 1.75, true}, {"DefaultAtOneAndAQuarter", 1.25, false},
    {"DefaultAtOneAndAHalf", 1.5, false},          {"DefaultAtOneAndThreeQuarters", 1.75, false},
};

void PrintTo(const Rendering& rendering, std::ostream* out) {
    *out << rendering.name;
}

// A white rectangle on black, in Qt's pixels.
struct Span {
    QRect rect;
    bool antialiased;
};

// Rectangles that start 0 to 7 of Qt's pixels into a cell of 40 and are 8 to 15 long, both ways: every phase
// of their near and far edges against the server's pixels at a scale of quarters. Hard ones, then ones with
// round corners, antialiased, as the card is where a compositor runs.
std::vector<Span> spans() {
    std::vector<Span> all;
    for (const bool antialiased : {false, true}) {
        for (int i = 0; i < 64; ++i) {
            const int cell = int(all.size());
            const QPoint corner(40 * (cell % 16), 40 * (cell / 16));
            const int start = i % 8;
            const int length = 8 + i / 8;
            all.push_back({QRect(corner + QPoint(start, start), QSize(length, length)), antialiased});
        }
    }
    return all;
}

QByteArray sceneOf(const std::vector<Span>& spans) {
    QByteArray qml = "import QtQuick\nItem {\n";
    for (const Span& s : spans) {
        qml += QStringLiteral("    Rectangle { x: %1; y: %2; width: %3; height: %4; color: \"white\"; "
                              "antialiasing: %5; radius: %6 }\n")
                   .arg(s.rect.x())
                   .arg(s.rect.y())
                   .arg(s.rect.width())
                   .arg(s.rect.height())
                   .arg(s.antialiased ? QStringLiteral("true") : QStringLiteral("false"))
                   .arg(s.antialiased ? 3 : 0)
                   .toUtf8();
    }
    return qml + "}\n";
}

class PanelShapeEdgesTest : public ::testing::TestWithParam<Rendering> {};

TEST_P(PanelShapeEdgesTest, TheShapeHoldsWhatTheRendererDrawsOfAnEdgeBetweenPixels) {
    const Rendering& r = GetParam();
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        VantorTest::XServerSetup setup;
        setup.scale = r.scale;
        setup.softwareRenderer = r.softwareRenderer;
        VantorTest::runCurrentTestOnXServer(QSize(1920, 1080), setup);
        return;
    }
    const std::vector<Span> all = spans();
    QQuickWindow window;
    window.setColor(Qt::black);
    window.resize(640, 320);
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData(sceneOf(all), QUrl());
    std::unique_ptr<QObject> scene(component.create());
    ASSERT_NE(scene, nullptr) << component.errorString().toStdString();
    auto* root = qobject_cast<QQuickItem*>(scene.get());
    ASSERT_NE(root, nullptr);
    root->setParentItem(window.contentItem());
    window.show();
    const qreal ratio = window.devicePixelRatio();
    ASSERT_EQ(ratio, r.scale);
    // As the server shows it, once it shows the frame: the middle of every rectangle white.
    xcb_connection_t* connection =
        qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
    QImage image;
    const auto shown = [&] {
        VantorTest::waitForServer(connection);
        image = VantorTest::readDrawable(connection, xcb_window_t(window.winId()),
                                         QRect(QPoint(), window.size() * ratio));
        return !image.isNull() && std::all_of(all.begin(), all.end(), [&](const Span& s) {
            return image.pixel((QPointF(s.rect.center()) * ratio).toPoint()) == qRgb(255, 255, 255);
        });
    };
    ASSERT_TRUE(VantorTest::spinUntil(shown, 20s));
    ASSERT_EQ(window.rendererInterface()->graphicsApi() == QSGRendererInterface::Software,
              r.softwareRenderer);

    int faults = 0;
    for (const Span& s : all) {
        const QRect shape = VantorMac::PanelX11::nativeRect(s.rect, ratio);
        // Where the renderer draws it: the software renderer, an upright edge on exactly half a pixel a
        // column right.
        QRect drawn = shape;
        if (r.softwareRenderer) {
            const auto onHalf = [ratio](int logical) {
                return logical * ratio - std::floor(logical * ratio) == 0.5;
            };
            drawn.setLeft(drawn.left() + (onHalf(s.rect.left()) ? 1 : 0));
            drawn.setRight(drawn.right() + (onHalf(s.rect.right() + 1) ? 1 : 0));
        }
        // Across each edge, down the middle column and along the middle row, from well before the rectangle
        // to well after it: how much of each pixel it covers.
        const auto look = [&](bool rows) {
            const int from = (rows ? shape.top() : shape.left()) - 3;
            const int to = (rows ? shape.bottom() : shape.right()) + 3;
            std::string drawnThere;
            bool fault = false;
            for (int at = from; at <= to; ++at) {
                const QPoint pixel = rows ? QPoint(shape.center().x(), at) : QPoint(at, shape.center().y());
                const int covered = qRed(image.pixel(pixel));
                const bool inShape = shape.contains(pixel);
                const bool inside = drawn.contains(pixel);
                // Half a pixel is 127 or 128 of 255.
                const bool agrees = s.antialiased && !r.softwareRenderer
                                        ? (inside ? covered >= 127 : covered <= 128)
                                        : covered == (inside ? 255 : 0);
                fault = fault || !agrees;
                drawnThere += (inShape ? "[" : " ") + std::to_string(covered) + (inShape ? "]" : " ");
            }
            if (fault && ++faults <= 12)
                ADD_FAILURE() << (s.antialiased ? "antialiased " : "hard ") << (rows ? "rows" : "columns")
                              << " of " << s.rect.x() % 40 << "," << s.rect.y() % 40 << " " << s.rect.width()
                              << "x" << s.rect.height() << " (" << (rows ? s.rect.y() : s.rect.x()) * ratio
                              << " to " << (rows ? s.rect.bottom() + 1 : s.rect.right() + 1) * ratio
                              << " of the server's pixels), shape's in brackets:" << drawnThere;
        };
        look(true);
        look(false);
    }
    EXPECT_EQ(faults, 0) << "of " << all.size() << " rectangles, both ways";
}

INSTANTIATE_TEST_SUITE_P(Renderings, PanelShapeEdgesTest, ::testing::ValuesIn(renderings),
                         VantorTest::caseName<Rendering>);

} // namespace
