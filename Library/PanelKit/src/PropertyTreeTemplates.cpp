// The property-tree dialog's three layouts: the category tree on the left, the caption bar and the page area on
// the right, the buttons below.

#include "Mfc/DialogTemplate.h"
#include "Mfc/MessageBox.h"
#include "PanelKit/VPropertyTreeDialog.h"

#include <QDialogButtonBox>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
// Dialog units of the layouts to pixels, for the 8-point dialog font.
int Horizontal(int units)
{
    // A dialog unit is a quarter of the font's average width and an eighth of its height. With a
    // font of 6 by 13 pixels that is 6/4 = 3/2 across and 13/8 down, both rounded down.
    return units * 3 / 2;
}

int Vertical(int units)
{
    return units * 13 / 8;
}

QPushButton* Button(QWidget* window, QBoxLayout* row, int id, const char* text)
{
    auto* button = new QPushButton(QString::fromUtf8(text), window);
    // The number lets dialog code that looks controls up by id find the Qt widget.
    SetDlgCtrlID(button, id);
    row->addWidget(button);
    return button;
}

// Fills a grid of two columns: label and caption in row 0, the tree over rows 1 and 2, the page
// frame in row 1, and the buttons across both columns in row 3.
void BuildPropertyTree(QWidget* window, int width, int height, int treeWidth, bool apply, bool help)
{
    window->resize(Horizontal(width), Vertical(height));
    auto* grid = new QGridLayout(window);
    auto* label = new QLabel(QStringLiteral("&Category:"), window);
    grid->addWidget(label, 0, 0);

    auto* tree = new QTreeWidget(window);
    SetDlgCtrlID(tree, IDC_PROPERTY_TREE);
    tree->setHeaderHidden(true);
    tree->setFixedWidth(Horizontal(treeWidth));
    // Makes the label's Alt+C shortcut move the focus to the tree.
    label->setBuddy(tree);
    grid->addWidget(tree, 1, 0, 2, 1);

    auto* caption = new QLabel(QStringLiteral("Static"), window);
    SetDlgCtrlID(caption, IDC_PROPERTY_CAPTION);
    QFont bold = caption->font();
    bold.setBold(true);
    caption->setFont(bold);
    // A label does not paint its background by default; without this the dark role would not show.
    caption->setAutoFillBackground(true);
    caption->setBackgroundRole(QPalette::Dark);
    caption->setForegroundRole(QPalette::BrightText);
    caption->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    caption->setMinimumHeight(Vertical(12));
    grid->addWidget(caption, 0, 1);

    auto* frame = new QWidget(window);
    SetDlgCtrlID(frame, IDC_PROPERTY_PAGE_FRAME);
    auto* pages = new QGridLayout(frame);
    // Without this the layout's own margins would shrink the space for the pages.
    pages->setContentsMargins(0, 0, 0, 0);
    grid->addWidget(frame, 1, 1);
    // Extra width and height go to the page frame's cell, since the tree's width is fixed.
    grid->setColumnStretch(1, 1);
    grid->setRowStretch(1, 1);

    auto* row = new QHBoxLayout;
    row->addStretch(1);
    Button(window, row, IDOK, "OK")->setDefault(true);
    Button(window, row, IDCANCEL, "Cancel");
    if (apply)
        Button(window, row, IDC_PROPERTY_APPLY, "&Apply");
    if (help)
        Button(window, row, IDC_PROPERTY_HELP, "Help");
    // The row was made without a parent, and this call hands it to the grid.
    grid->addLayout(row, 3, 0, 1, 2);
}

void BuildSmall(QWidget* window)
{
    // 358 by 297 units become 537 by 482 pixels, with a tree 144 pixels wide.
    BuildPropertyTree(window, 358, 297, 96, false, false);
}

void BuildLarge(QWidget* window)
{
    BuildPropertyTree(window, 530, 350, 130, true, true);
}

void BuildWithHelp(QWidget* window)
{
    BuildPropertyTree(window, 366, 266, 102, false, true);
}
}

DRAVIK_DIALOG_TEMPLATE(5011, u"", WS_CAPTION, BuildSmall);
DRAVIK_DIALOG_TEMPLATE(5017, u"", WS_CAPTION, BuildLarge);
DRAVIK_DIALOG_TEMPLATE(5018, u"", WS_CAPTION, BuildWithHelp);
