#pragma once

// A list of the panel's rows as QML's views read it: one row type (a gadget), one role per property of that
// type, named as the property, so that a delegate declares the values it shows as typed required properties.
//
// A new list of the same length changes the rows that differ in place: their delegates stay, and with them
// the keyboard focus inside them and the scroll position of the panel. A list of another length is a new
// list (the delegates are made afresh). Lives on the thread of the view model that owns it.

#include <QAbstractListModel>
#include <QList>
#include <QMetaProperty>

#include <utility>

namespace VantorMac {

// What QML sees of every row list: the model, and its length.
class PanelRowListBase : public QAbstractListModel {
    Q_OBJECT
    Q_PROPERTY(int count READ count NOTIFY countChanged)

public:
    using QAbstractListModel::QAbstractListModel;

    int count() const { return rowCount(); }

Q_SIGNALS:
    void countChanged();
};

template <typename Row> class PanelRowList final : public PanelRowListBase {
public:
    using PanelRowListBase::PanelRowListBase;

    const QList<Row>& rows() const { return m_rows; }

    void setRows(QList<Row> rows) {
        if (rows.size() != m_rows.size()) {
            beginResetModel();
            m_rows = std::move(rows);
            endResetModel();
            Q_EMIT countChanged();
            return;
        }
        for (qsizetype i = 0; i < rows.size(); ++i) {
            if (rows[i] == m_rows[i])
                continue;
            m_rows[i] = std::move(rows[i]);
            Q_EMIT dataChanged(index(int(i)), index(int(i)));
        }
    }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : int(m_rows.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
            return {};
        const QMetaProperty property = Row::staticMetaObject.property(role - Qt::UserRole);
        return property.isValid() ? property.readOnGadget(&m_rows[index.row()]) : QVariant();
    }

    QHash<int, QByteArray> roleNames() const override {
        QHash<int, QByteArray> names;
        const QMetaObject& type = Row::staticMetaObject;
        for (int i = 0; i < type.propertyCount(); ++i)
            names.insert(Qt::UserRole + i, type.property(i).name());
        return names;
    }

private:
    QList<Row> m_rows;
};

} // namespace VantorMac
