#pragma once

#include <QDialog>
#include <QScopedPointer>

namespace Ui {
class OvraRebrandingDialog;
}

// Tells the user once that Zuno View is now Ovra Network Test.
class OvraRebrandingDialog : public QDialog
{
    Q_OBJECT
public:
    explicit OvraRebrandingDialog(QWidget* parent = nullptr);
    ~OvraRebrandingDialog() override;

    // Settings key holding "true" once the notice has been shown.
    static constexpr const char* announcedKey = "is_ovra_rebranding_announced";

private:
    QScopedPointer<Ui::OvraRebrandingDialog> ui;
};
