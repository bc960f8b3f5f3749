// SPDX-License-Identifier: BSD-3-Clause
#include "shell/about_dialog.h"

#include "shell/program_icon.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QStyle>
#include <QVBoxLayout>

namespace quadrel {

// QUADREL_VERSION must expand to a string literal, which QStringLiteral turns into a QString at
// compile time.
QString programVersion() {
    return QStringLiteral(QUADREL_VERSION);
}

AboutDialog::AboutDialog(QWidget* parent) : QDialog(parent) {
    setWindowTitle("About Quadrel");
    // Widgets made here without a parent become children of the dialog once the layout built on it
    // takes them in, and they are deleted with the dialog.
    auto* icon = new QLabel;
    icon->setObjectName("icon");
    icon->setPixmap(programIcon().pixmap(48, 48));
    auto* name = new QLabel("<b>Quadrel</b>");
    auto* version = new QLabel("Version " + programVersion());
    version->setObjectName("version");
    auto* text = new QVBoxLayout;
    text->addWidget(name);
    text->addWidget(version);
    auto* top = new QHBoxLayout;
    top->addWidget(icon);
    top->addLayout(text);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    // OK is the only button, and it closes the dialog as accepted.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(buttons);
}

} // namespace quadrel
