#include "VantorMac/UI/PanelAccessibility.h"

#include <QAccessible>
#include <QAccessibleObject>
#include <QPointer>
#include <QQuickItem>
#include <QQuickWindow>

#include <functional>

namespace VantorMac::PanelAccessibility {

namespace {

// The property PanelButton.qml declares, by which its controls are known.
constexpr const char* roleProperty = "accessibleRole";
// A switch, and whether it is on (PanelButton.qml).
constexpr const char* switchProperty = "isSwitch";
constexpr const char* switchOnProperty = "switchOn";

// Out of a screen reader's reach: behind an open question, in the panel's own content (a popup's controls sit
// on the window's overlay, outside it) while the panel says that a question is open, since the question is
// modal for a screen reader too; or on the page of a screen fading out, which takes no input.
bool unreachable(const QQuickItem* item) {
    for (const QQuickItem* ancestor = item; ancestor; ancestor = ancestor->parentItem()) {
        if (ancestor->objectName() == QLatin1String("vantor.page") && !ancestor->property("current").toBool())
            return true;
        if (ancestor->objectName() == QLatin1String("vantor.panel"))
            return ancestor->property("questionOpen").toBool();
    }
    return false;
}

// The item's Accessible attached object (a child QObject), whose name and description the panel sets.
QObject* accessibleAttached(const QQuickItem* item) {
    for (QObject* child : item->children()) {
        if (qstrcmp(child->metaObject()->className(), "QQuickAccessibleAttached") == 0)
            return child;
    }
    return nullptr;
}

// Calls a function whenever a signal fires: the change signals of properties declared in QML have no C++
// member to connect to.
class SignalRelay final : public QObject {
    Q_OBJECT

public:
    SignalRelay(QObject* sender, const QMetaMethod& signal, std::function<void()> call)
        : QObject(sender), m_call(std::move(call)) {
        connect(sender, signal, this, staticMetaObject.method(staticMetaObject.indexOfSlot("relay()")));
    }

public Q_SLOTS:
    void relay() { m_call(); }

private:
    std::function<void()> m_call;
};

class PanelControlAccessible final : public QAccessibleObject, public QAccessibleActionInterface {
public:
    explicit PanelControlAccessible(QQuickItem* item) : QAccessibleObject(item), m_item(item) {
        // A control that turns disabled or enabled, or a switch turned on or off, tells the screen reader, as
        // other toolkits' do.
        QObject::connect(item, &QQuickItem::enabledChanged, item, [item] {
            QAccessible::State changed;
            changed.disabled = true;
            notify(item, changed);
        });
        const QMetaProperty switchOn =
            item->metaObject()->property(item->metaObject()->indexOfProperty(switchOnProperty));
        if (switchOn.hasNotifySignal()) {
            new SignalRelay(item, switchOn.notifySignal(), [item] {
                QAccessible::State changed;
                changed.checked = true;
                notify(item, changed);
            });
        }
    }

    bool isValid() const override { return !m_item.isNull(); }
    QWindow* window() const override { return m_item ? m_item->window() : nullptr; }

    QRect rect() const override {
        if (!m_item || !m_item->window())
            return {};
        const QRectF scene = m_item->mapRectToScene(QRectF(0, 0, m_item->width(), m_item->height()));
        return QRect(m_item->window()->mapToGlobal(scene.topLeft().toPoint()), scene.size().toSize());
    }

    // The nearest accessible ancestor, else the window, as Qt Quick's own items answer.
    QAccessibleInterface* parent() const override {
        if (!m_item)
            return nullptr;
        for (QQuickItem* ancestor = m_item->parentItem(); ancestor; ancestor = ancestor->parentItem()) {
            if (QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(ancestor))
                return iface;
        }
        return m_item->window() ? QAccessible::queryAccessibleInterface(m_item->window()) : nullptr;
    }

    // A control reads as one element: its label and symbol are not read on their own.
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }

    QString text(QAccessible::Text kind) const override {
        if (!m_item)
            return {};
        const QObject* attached = accessibleAttached(m_item);
        switch (kind) {
        case QAccessible::Name: {
            const QString name = attached ? attached->property("name").toString() : QString();
            return name.isEmpty() ? m_item->property("text").toString() : name;
        }
        case QAccessible::Description:
            return attached ? attached->property("description").toString() : QString();
        default:
            return {};
        }
    }

    QAccessible::Role role() const override {
        return m_item ? QAccessible::Role(m_item->property(roleProperty).toInt()) : QAccessible::NoRole;
    }

    QAccessible::State state() const override {
        QAccessible::State state;
        if (!m_item)
            return state;
        const QQuickWindow* window = m_item->window();
        state.invisible =
            !window || !window->isVisible() || !m_item->isVisible() || qFuzzyIsNull(m_item->opacity());
        state.disabled = !m_item->isEnabled();
        state.focusable = m_item->activeFocusOnTab();
        state.focused = m_item->hasActiveFocus();
        state.pressed = m_item->property("pressed").toBool();
        // Qt 6.4's AT-SPI bridge drops `checkable` (it passes `checked` on), for Qt Quick's own check boxes
        // too.
        state.checkable = m_item->property(switchProperty).toBool();
        state.checked = state.checkable && m_item->property(switchOnProperty).toBool();
        if (unreachable(m_item)) {
            state.invisible = true;
            state.offscreen = true;
            state.focusable = false;
        }
        return state;
    }

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ActionInterface)
            return static_cast<QAccessibleActionInterface*>(this);
        return nullptr;
    }

    QStringList actionNames() const override {
        if (!pressable())
            return {};
        return {pressAction()};
    }

    void doAction(const QString& action) override {
        if (pressable() && action == pressAction())
            QMetaObject::invokeMethod(m_item, "clicked");
    }

    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    bool pressable() const { return m_item && m_item->isEnabled() && !unreachable(m_item); }

    static void notify(QQuickItem* item, QAccessible::State changed) {
        if (!QAccessible::isActive())
            return;
        QAccessibleStateChangeEvent event(item, changed);
        QAccessible::updateAccessibility(&event);
    }

    QPointer<QQuickItem> m_item;
};

} // namespace

QAccessibleInterface* interfaceFor(const QString&, QObject* object) {
    auto* item = qobject_cast<QQuickItem*>(object);
    if (!item || item->metaObject()->indexOfProperty(roleProperty) < 0)
        return nullptr;
    return new PanelControlAccessible(item);
}

void install() {
    static const bool installed = [] {
        QAccessible::installFactory(&interfaceFor);
        return true;
    }();
    Q_UNUSED(installed);
}

} // namespace VantorMac::PanelAccessibility

#include "PanelAccessibility.moc"
