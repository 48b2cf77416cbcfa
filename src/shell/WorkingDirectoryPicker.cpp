/*
 * Builds and runs the folder chooser. make() sets up a dialog for picking one directory; run()
 * shows it modally and returns the first selected path when the dialog is accepted.
 */
#include "shell/WorkingDirectoryPicker.h"

#include <QFileDialog>

namespace WorkingDirectoryPicker {

QFileDialog* make(QWidget* parent)
{
    auto* dialog = new QFileDialog(parent, QStringLiteral("Choose working directory"));
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setOption(QFileDialog::ReadOnly, false); // folders may be made here
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setLabelText(QFileDialog::Accept, QStringLiteral("Select"));
    return dialog;
}

std::optional<QString> run(QWidget* parent)
{
    QFileDialog* dialog = make(parent);
    // exec blocks until the dialog closes; the dialog is deleted only after the chosen path has
    // been read.
    const int result = dialog->exec();
    std::optional<QString> chosen;
    if (result == QDialog::Accepted && !dialog->selectedFiles().isEmpty())
        chosen = dialog->selectedFiles().first();
    dialog->deleteLater();
    return chosen;
}

} // namespace WorkingDirectoryPicker
