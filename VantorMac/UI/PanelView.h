#pragma once

#include <QImage>
#include <QPointer>
#include <QQuickView>

namespace VantorMac {

class PanelPresenter;
class MotionPreference;

// Hosts the panel: a Qt Quick view as wide as the panel, whose height follows the panel's content. The model
// is a PanelModel (the app's VantorModel, or a preview); it must outlive the view.
class PanelView : public QQuickView {
    Q_OBJECT

public:
    explicit PanelView(QObject* model, QWindow* parent = nullptr);
    ~PanelView() override;

    PanelPresenter* presenter() const { return m_presenter; }
    QObject* model() const { return m_model; }

    // Renders the panel as it stands now, after letting pending layout and screen changes settle.
    QImage renderImage();

    static void registerQmlTypes();
    // The panel's root file in the compiled module.
    static QUrl panelUrl();

protected:
    // Coming on screen refreshes the model's view of the system, as does the app becoming active again.
    void showEvent(QShowEvent* event) override;

private:
    QPointer<QObject> m_model;
    PanelPresenter* m_presenter = nullptr;
    MotionPreference* m_motion = nullptr;
};

} // namespace VantorMac
