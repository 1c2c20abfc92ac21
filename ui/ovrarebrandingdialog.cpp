/*
 * Builds the one-time rebranding notice: a translated sentence with a link inserted into it,
 * styled from a resource stylesheet, with the Ok button relabelled "Okay" and stripped of its
 * icon.
 */
#include "ui/ovrarebrandingdialog.h"

#include "deployment_values.h"
#include "ui/stylesheet.h"
#include "ui_ovrarebrandingdialog.h"

#include <QPushButton>

OvraRebrandingDialog::OvraRebrandingDialog(QWidget* parent)
    : QDialog(parent), ui(new Ui::OvraRebrandingDialog)
{
    ui->setupUi(this);
    // The link is built apart from the sentence so translators move it without touching markup.
    const QString link =
        QStringLiteral("<a href=\"%1\" style=\"color: #0068da; text-decoration: underline;\">%2</a>")
            .arg(QStringLiteral(OVRA_REBRANDING_ANNOUNCEMENT_URL).toHtmlEscaped(),
                 tr("this blog post").toHtmlEscaped());
    // The sentence is escaped before the link is inserted, so the link markup survives while any
    // markup characters in a translation show as plain text.
    ui->labelText->setText(
        QStringLiteral("<p>%1</p>")
            .arg(tr("We've rebranded Zuno View to Ovra Network Test, read %1 to learn more.")
                     .toHtmlEscaped()
                     .arg(link)));
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);

    setStyleSheet(readStyleSheet(QStringLiteral(":/ovrarebrandingdialog.qss")));
    QPushButton* okay = ui->buttonBox->button(QDialogButtonBox::Ok);
    okay->setText(tr("Okay"));
    okay->setIcon(QIcon());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint);
}

OvraRebrandingDialog::~OvraRebrandingDialog() = default;
