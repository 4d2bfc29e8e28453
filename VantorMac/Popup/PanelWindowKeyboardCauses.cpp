/*
 * Puts what is heard and each move of the keyboard on one running count, so that before and after
 * a move is a matter of comparing numbers. Maps and requests wait in a list until a move or the
 * manager uses them up, while a crossing is held only as the last thing heard. Events must be told
 * in the order the server sent them; a move is then explained by marksFor(), spent by judged(),
 * and only after that may unanswered() drop what is left.
 */
#include "VantorMac/Popup/PanelWindowKeyboardCauses.h"

#include <algorithm>

namespace VantorMac {

void KeyboardCauses::hear(Kind kind, uint32_t topLevel, uint32_t window) {
    const Mark mark{kind, topLevel, window, ++m_heard};
    m_last = mark;
    if (kind == Kind::mapped || kind == Kind::asked)
        m_waiting.push_back(mark);
    if (kind == Kind::mapped || kind == Kind::went)
        m_changedSinceMove = true;
}

void KeyboardCauses::pointerCameInto(uint32_t topLevel) {
    hear(Kind::crossing, topLevel);
}

// A window that bypasses the manager goes round hear(), which leaves m_last alone: with a crossing
// at 5, a menu at 6 and a move at 7, the move still finds the crossing.
void KeyboardCauses::mapped(uint32_t topLevel, bool bypassesManager) {
    if (!bypassesManager) {
        hear(Kind::mapped, topLevel);
        return;
    }
    // Explains a move to itself (a program gave its menu the keyboard), and nothing else.
    m_waiting.push_back(Mark{Kind::mapped, topLevel, 0, ++m_heard});
}

void KeyboardCauses::went(uint32_t topLevel) {
    hear(Kind::went, topLevel);
    m_wentAfterMove = m_wentAfterMove || m_moveUnjudged;
}

void KeyboardCauses::asked(uint32_t topLevel, uint32_t window) {
    hear(Kind::asked, topLevel, window);
}

void KeyboardCauses::moved() {
    m_lastMove = ++m_heard;
    if (m_last && m_last->kind == Kind::crossing)
        m_cameInto.push_back(m_last->topLevel);
    // The next move needs a cause of its own.
    m_last.reset();
    // Several moves may be heard before one judgement, so this gathers over them until judged()
    // clears it.
    m_changedBeforeMove = m_changedBeforeMove || m_changedSinceMove;
    m_changedSinceMove = false;
    m_moveUnjudged = true;
}

KeyboardCauses::Marks KeyboardCauses::marksFor(uint32_t topLevel) const {
    Marks marks;
    for (const Mark& mark : m_waiting) {
        // With a map at 4, a move at 5 and a request at 6, only the map explains the move.
        if (mark.topLevel != topLevel || mark.heard > m_lastMove)
            continue;
        marks.asked = marks.asked || mark.kind == Kind::asked;
        marks.opened = marks.opened || mark.kind == Kind::mapped;
    }
    marks.pointerCame =
        !m_wentAfterMove && std::find(m_cameInto.begin(), m_cameInto.end(), topLevel) != m_cameInto.end();
    marks.windowsChanged = m_changedBeforeMove || m_wentAfterMove;
    marks.pointerCameSince = m_last && m_last->kind == Kind::crossing && m_last->topLevel == topLevel &&
                             m_last->heard > m_lastMove && !marks.windowsChanged && !m_changedSinceMove;
    return marks;
}

void KeyboardCauses::judged(uint32_t topLevel) {
    if (topLevel != 0)
        std::erase_if(m_waiting,
                      [&](const Mark& mark) { return mark.topLevel == topLevel && mark.heard < m_lastMove; });
    m_cameInto.clear();
    m_changedBeforeMove = false;
    m_moveUnjudged = m_wentAfterMove = m_moveAwaitsManager = false;
}

bool KeyboardCauses::askedFor(uint32_t topLevel) const {
    return std::any_of(m_waiting.begin(), m_waiting.end(), [&](const Mark& mark) {
        return mark.kind == Kind::asked && mark.topLevel == topLevel;
    });
}

bool KeyboardCauses::awaitsManager(uint64_t sent) const {
    return (m_moveAwaitsManager && m_lastMove > sent) ||
           std::any_of(m_waiting.begin(), m_waiting.end(),
                       [&](const Mark& mark) { return mark.heard > sent; });
}

void KeyboardCauses::managerHad(uint64_t heard) {
    m_managerHad = std::max(m_managerHad, heard);
}

// With m_managerHad at 6, a request at 4 is returned and dropped, a map at 5 is dropped silently,
// and a request at 8 stays.
std::vector<uint32_t> KeyboardCauses::unanswered() {
    std::vector<uint32_t> windows;
    std::erase_if(m_waiting, [&](const Mark& mark) {
        if (mark.heard > m_managerHad)
            return false;
        if (mark.kind == Kind::asked)
            windows.push_back(mark.window);
        return true;
    });
    return windows;
}

bool KeyboardCauses::hasUnanswered() const {
    return std::any_of(m_waiting.begin(), m_waiting.end(), [&](const Mark& mark) {
        return mark.kind == Kind::asked && mark.heard <= m_managerHad;
    });
}

// The count starts again from 0 too, so a number taken from heardSoFar() earlier means nothing
// afterwards.
void KeyboardCauses::clear() {
    *this = KeyboardCauses();
}

} // namespace VantorMac
