#include "VantorMac/Popup/PanelWindowKeyboardNotes.h"

#include <utility>

namespace VantorMac {

void KeyboardNotes::Since::add(const Since& later) {
    if (!focusMoved) {
        pointerAtMove = later.pointerAtMove;
        duringGrab = later.duringGrab;
    }
    if (later.activeChanged)
        pointerAtWord = later.pointerAtWord;
    if (later.askedFor != 0)
        askedFor = later.askedFor;
    if (later.cameInto != 0) {
        cameInto = later.cameInto;
        cameAt = later.cameAt;
    }
    focusMoved = focusMoved || later.focusMoved;
    activeChanged = activeChanged || later.activeChanged;
    entered = entered || later.entered;
}

KeyboardNotes::Noted KeyboardNotes::note(const KeyboardEvent& event, uint32_t topLevel) {
    Noted noted;
    switch (event.kind) {
    case KeyboardEvent::Kind::none:
        break;
    case KeyboardEvent::Kind::grab:
        m_grabbed = event.out;
        m_grabJustEnded = !event.out;
        break;
    case KeyboardEvent::Kind::focus:
        // The first that moved it counts: the pointer's place then, and whether a grab was on or had just
        // ended.
        if (!m_since.focusMoved) {
            m_since.pointerAtMove = m_pointerIn;
            m_since.duringGrab = event.whileGrabbed || m_grabJustEnded;
        }
        // The keyboard leaving the popup is a move; its coming back is the popup's own doing.
        if (event.out)
            m_causes.moved();
        m_since.focusMoved = true;
        m_grabJustEnded = false;
        noted.judge = true;
        break;
    case KeyboardEvent::Kind::pointerLeft:
        if (m_pointerIn == event.window)
            m_pointerIn = 0;
        if (event.window == m_popup)
            m_enteredAt.reset();
        break;
    case KeyboardEvent::Kind::pointerEntered:
        m_pointerIn = event.window;
        if (event.window == m_popup) {
            m_enteredAt = event.time;
            m_since.entered = true;
            noted.judge = true;
            break;
        }
        // Into a window at the top level, from outside it: where the keyboard follows the pointer, the
        // manager focuses it.
        if (!event.normal)
            break;
        m_causes.pointerCameInto(event.window);
        m_grabJustEnded = false;
        m_since.cameInto = event.window;
        m_since.cameAt = event.time;
        noted.judge = true;
        break;
    case KeyboardEvent::Kind::mapped:
        if (event.bypassesManager)
            m_bypassing.insert(event.window);
        m_causes.mapped(event.window, event.bypassesManager);
        noted.hearCrossingsOf = event.window;
        noted.askManager = true;
        break;
    case KeyboardEvent::Kind::unmapped:
        // A window of the manager's that goes (its frame around one): the manager hands the keyboard on. A
        // menu or a manager's own popup (the list Alt+Tab shows) that goes is no such window.
        if (!event.bypassesManager) {
            m_causes.went(event.window);
            m_grabJustEnded = false;
        }
        break;
    case KeyboardEvent::Kind::activationAsked:
        if (topLevel == 0)
            break;
        m_causes.asked(topLevel, event.window);
        m_since.askedFor = event.window;
        noted.askManager = true;
        noted.judge = true;
        break;
    case KeyboardEvent::Kind::activeNamed:
        m_causes.moved();
        m_since.activeChanged = true;
        m_since.pointerAtWord = m_pointerIn;
        noted.judge = true;
        break;
    case KeyboardEvent::Kind::managerAnswered:
        noted.managerAnswered = true;
        break;
    }
    return noted;
}

KeyboardNotes::Since KeyboardNotes::spendSince() {
    return std::exchange(m_since, {});
}

void KeyboardNotes::putBack(const Since& facts) {
    Since kept = facts;
    kept.add(m_since);
    m_since = kept;
}

void KeyboardNotes::restart(uint32_t popup) {
    m_popup = popup;
    m_causes.clear();
    m_since = {};
    m_bypassing.clear();
    m_pointerIn = 0;
    m_enteredAt.reset();
    m_grabbed = m_grabJustEnded = false;
}

} // namespace VantorMac
