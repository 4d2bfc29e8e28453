// What the events the keyboard's watch hears say, decoded from the server's wire form: the popup's focus
// going or coming back and another program's grab, the pointer's crossings (not those between a window and
// its children), windows at the top level that map and unmap (not the watch's own, nor a manager's unmap as
// it frames a window), a program's request to make a window active (sent by another client, so with the sent
// bit set), the manager's word on the active window, and its answer to the watch's round trip.

#include "VantorMac/Popup/PanelWindowKeyboardEvents.h"

#include "tests/support/CaseName.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>

namespace {
namespace decoding {

using VantorMac::KeyboardEvent;
using Kind = KeyboardEvent::Kind;

// Made-up ids: no X server takes part, as the decoder is handed the ids to compare with through
// the context. They need only differ from one another, so that mixing up two of them makes a case
// fail.
constexpr uint32_t root = 0x100, popup = 0x200, clockWindow = 0x300, probeWindow = 0x400;
constexpr uint32_t editor = 0x500, inEditor = 0x501;
constexpr uint32_t activeAtom = 50, frameExtentsAtom = 60, otherAtom = 70;
// Filled by position with plain numbers, so two of them swapped would still compile. The order
// here has to follow the order of the struct's members.
constexpr VantorMac::KeyboardEventContext context{root,        popup,      clockWindow,
                                                  probeWindow, activeAtom, frameExtentsAtom};

// An event as libxcb hands it over, whatever its type: the server's 32 bytes and the full sequence after
// them.
using Wire = std::array<uint8_t, sizeof(xcb_generic_event_t)>;
// Copies the event to the front of a zeroed buffer, so whatever the event's own struct doesn't
// cover reads as zero: a focus event's struct is 12 bytes, which leaves 24 of the 36 zero. The
// assertion keeps the copy from running past the end should a larger struct be passed.
template <typename Event> Wire wire(const Event& event) {
    static_assert(sizeof(Event) <= sizeof(Wire));
    Wire bytes{};
    std::memcpy(bytes.data(), &event, sizeof(Event));
    return bytes;
}

// libxcb gives focus-in and focus-out events the same layout, so one struct serves both and only
// the response type tells them apart. The default detail is one the decoder lets through; the case
// with the pointer detail passes its own.
Wire focusEvent(bool out, uint32_t window, uint8_t mode, uint8_t detail = XCB_NOTIFY_DETAIL_NONLINEAR) {
    xcb_focus_in_event_t event{};
    event.response_type = out ? XCB_FOCUS_OUT : XCB_FOCUS_IN;
    event.event = window;
    event.mode = mode;
    event.detail = detail;
    return wire(event);
}

// Enter and leave events share a layout too. The time is fixed at 4242, and the expected crossings
// in the table repeat that number, so the two change together.
Wire crossingEvent(bool enter, uint32_t window, uint8_t mode, uint8_t detail = XCB_NOTIFY_DETAIL_NONLINEAR) {
    xcb_enter_notify_event_t event{};
    event.response_type = enter ? XCB_ENTER_NOTIFY : XCB_LEAVE_NOTIFY;
    event.event = window;
    event.time = 4242;
    event.mode = mode;
    event.detail = detail;
    return wire(event);
}

// The parent goes into the field for the window the event was reported on. That is what separates
// a window at the top level, reported on the root, from one mapped inside a frame, reported on the
// frame.
Wire mapEvent(uint32_t parent, uint32_t window, bool overrideRedirect = false) {
    xcb_map_notify_event_t event{};
    event.response_type = XCB_MAP_NOTIFY;
    event.event = parent;
    event.window = window;
    event.override_redirect = overrideRedirect;
    return wire(event);
}

Wire unmapEvent(uint32_t window, bool fromConfigure = false) {
    xcb_unmap_notify_event_t event{};
    event.response_type = XCB_UNMAP_NOTIFY;
    event.event = root;
    event.window = window;
    event.from_configure = fromConfigure;
    return wire(event);
}

// Sent by another client, as every request to the manager is.
Wire activationRequest(uint32_t window, uint32_t type = activeAtom) {
    xcb_client_message_event_t event{};
    // The sent bit sits on top of the type: 33 for a client message becomes 161. A decoder that
    // compares the byte without masking the bit off would miss these requests.
    event.response_type = XCB_CLIENT_MESSAGE | 0x80;
    event.format = 32;
    event.window = window;
    event.type = type;
    return wire(event);
}

// The state matters for one property and not for the other: a deleted active window still counts
// as the manager's word, while deleted frame extents on the probe are no answer.
Wire propertyEvent(uint32_t window, uint32_t atom, uint8_t state = XCB_PROPERTY_NEW_VALUE) {
    xcb_property_notify_event_t event{};
    event.response_type = XCB_PROPERTY_NOTIFY;
    event.window = window;
    event.atom = atom;
    event.state = state;
    return wire(event);
}

// libxcb delivers errors in the same stream as events, marked by a response type of 0, so the
// decoder can be handed one and has to make nothing of it.
Wire errorEvent() {
    xcb_generic_error_t error{};
    error.response_type = 0;
    error.error_code = XCB_WINDOW;
    return wire(error);
}

// Builds an expected result from a default event. Fields that neither the arguments nor the change
// set are expected to keep their defaults. The change is a plain function pointer, so the lambdas
// in the table can't capture anything.
KeyboardEvent decoded(Kind kind, uint32_t window = 0, void (*change)(KeyboardEvent&) = nullptr) {
    KeyboardEvent event;
    event.kind = kind;
    event.window = window;
    if (change)
        change(event);
    return event;
}
// Expected for events to be passed over. The table below copies it while it is being initialised,
// so it has to stay defined above the table.
const KeyboardEvent nothing{};

struct DecodeCase {
    const char* name;
    Wire wire;
    KeyboardEvent event;
};

// gtest finds this by the argument's namespace, so it belongs beside the struct. Without it a
// failing case would be printed as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) {
    *out << c.name;
}

// Most kinds that are decoded stand near look-alikes that differ in one field and come to nothing.
// Focus and grab events expect window 0 though they are sent for the popup, while crossings name
// their window, the popup included.
const DecodeCase decodeCases[] = {
    // The popup's focus.
    {"the focus leaves the popup", focusEvent(true, popup, XCB_NOTIFY_MODE_NORMAL),
     decoded(Kind::focus, 0, [](KeyboardEvent& e) { e.out = true; })},
    {"the focus leaves the popup while a grab is on", focusEvent(true, popup, XCB_NOTIFY_MODE_WHILE_GRABBED),
     decoded(Kind::focus, 0, [](KeyboardEvent& e) { e.out = e.whileGrabbed = true; })},
    {"the focus comes back to the popup", focusEvent(false, popup, XCB_NOTIFY_MODE_NORMAL),
     decoded(Kind::focus)},
    {"the focus comes back while a grab is on", focusEvent(false, popup, XCB_NOTIFY_MODE_WHILE_GRABBED),
     decoded(Kind::focus)},
    {"another program grabs the keyboard", focusEvent(true, popup, XCB_NOTIFY_MODE_GRAB),
     decoded(Kind::grab, 0, [](KeyboardEvent& e) { e.out = true; })},
    {"another program lets the keyboard go", focusEvent(false, popup, XCB_NOTIFY_MODE_UNGRAB),
     decoded(Kind::grab)},
    {"another window's focus", focusEvent(true, editor, XCB_NOTIFY_MODE_NORMAL), nothing},
    {"the focus passing the popup on the pointer's way",
     focusEvent(true, popup, XCB_NOTIFY_MODE_NORMAL, XCB_NOTIFY_DETAIL_POINTER), nothing},

    // The pointer's crossings.
    {"the pointer comes onto the popup", crossingEvent(true, popup, XCB_NOTIFY_MODE_NORMAL),
     decoded(Kind::pointerEntered, popup, [](KeyboardEvent& e) { e.time = 4242; })},
    {"the pointer comes into a window as a grab ends", crossingEvent(true, editor, XCB_NOTIFY_MODE_UNGRAB),
     decoded(Kind::pointerEntered, editor,
             [](KeyboardEvent& e) {
                 e.time = 4242;
                 // A crossing that comes with the end of a grab is still reported, and only this
                 // flag sets it apart from an ordinary one.
                 e.normal = false;
             })},
    {"the pointer leaves a window", crossingEvent(false, editor, XCB_NOTIFY_MODE_NORMAL),
     decoded(Kind::pointerLeft, editor, [](KeyboardEvent& e) { e.time = 4242; })},
    {"the pointer comes back from a child of the window",
     crossingEvent(true, editor, XCB_NOTIFY_MODE_NORMAL, XCB_NOTIFY_DETAIL_INFERIOR), nothing},

    // Windows at the top level.
    {"a window maps", mapEvent(root, editor), decoded(Kind::mapped, editor)},
    {"a menu maps, bypassing the manager", mapEvent(root, editor, true),
     decoded(Kind::mapped, editor, [](KeyboardEvent& e) { e.bypassesManager = true; })},
    {"a window maps in a frame", mapEvent(editor, inEditor), nothing},
    {"the popup maps", mapEvent(root, popup), nothing},
    {"the watch's clock maps", mapEvent(root, clockWindow), nothing},
    {"the watch's probe maps", mapEvent(root, probeWindow), nothing},
    {"a window unmaps", unmapEvent(editor), decoded(Kind::unmapped, editor)},
    {"the popup unmaps", unmapEvent(popup), nothing},
    {"the manager unmaps a window as it frames it", unmapEvent(editor, true), nothing},

    // What programs ask the manager, and what it says.
    {"a program asks the manager to make a window active", activationRequest(inEditor),
     decoded(Kind::activationAsked, inEditor)},
    {"a program asks to make the popup active", activationRequest(popup), nothing},
    {"a request for no window", activationRequest(XCB_NONE), nothing},
    {"another request to the manager", activationRequest(inEditor, otherAtom), nothing},
    {"the manager names another window active", propertyEvent(root, activeAtom), decoded(Kind::activeNamed)},
    {"the manager takes back its word on the active window",
     propertyEvent(root, activeAtom, XCB_PROPERTY_DELETE), decoded(Kind::activeNamed)},
    {"another property of the root", propertyEvent(root, otherAtom), nothing},
    {"the manager answers the round trip", propertyEvent(probeWindow, frameExtentsAtom),
     decoded(Kind::managerAnswered)},
    {"the probe's frame extents taken away",
     propertyEvent(probeWindow, frameExtentsAtom, XCB_PROPERTY_DELETE), nothing},
    {"another window's frame extents", propertyEvent(editor, frameExtentsAtom), nothing},
    {"an error", errorEvent(), nothing},
};

class KeyboardEventTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KeyboardEventTest, SaysWhatItTellsOfTheKeyboard) {
    const Wire bytes = GetParam().wire;
    const KeyboardEvent event =
        VantorMac::decodeKeyboardEvent(*reinterpret_cast<const xcb_generic_event_t*>(bytes.data()), context);
    const KeyboardEvent& expected = GetParam().event;
    EXPECT_EQ(event.kind, expected.kind);
    // Asks the expected kind, not the decoded one: an event wrongly decoded as nothing still has
    // its other fields compared and reported. Where nothing is expected, the other fields are left
    // open.
    if (expected.kind == Kind::none)
        return;
    EXPECT_EQ(event.window, expected.window);
    EXPECT_EQ(event.time, expected.time);
    EXPECT_EQ(event.out, expected.out);
    EXPECT_EQ(event.whileGrabbed, expected.whileGrabbed);
    EXPECT_EQ(event.normal, expected.normal);
    EXPECT_EQ(event.bypassesManager, expected.bypassesManager);
}

INSTANTIATE_TEST_SUITE_P(Events, KeyboardEventTest, ::testing::ValuesIn(decodeCases),
                         VantorTest::caseName<DecodeCase>);

} // namespace decoding
} // namespace
