/*
 * Builds the main window in its constructor: a central widget with nested layouts, then the
 * session view placed in the grid. The services pointer is only passed on to the view, without a
 * reference being taken here. The view comes last because the final width depends on its size
 * hint.
 */
#include "DravikMonitor.h"

#include "UserActivityView.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QIcon>
#include <QVBoxLayout>

#include <algorithm>

DravikMonitor::DravikMonitor(IWbemServices* services, QWidget* parent) : QMainWindow(parent)
{
    if (objectName().isEmpty())
        setObjectName(QStringLiteral("DravikMonitor"));
    // The later resize can only widen this: a hint of 700 gives 700 + 11 + 11 = 722, a hint of 500
    // keeps 600.
    resize(600, 400);
    auto* central = new QWidget(this);
    central->setObjectName(QStringLiteral("centralWidget"));
    auto* vertical = new QVBoxLayout(central);
    vertical->setObjectName(QStringLiteral("verticalLayout"));
    vertical->setSpacing(6);
    vertical->setContentsMargins(11, 11, 11, 11);
    auto* grid = new QGridLayout();
    grid->setObjectName(QStringLiteral("gridLayout"));
    grid->setSpacing(6);
    vertical->addLayout(grid);
    setCentralWidget(central);
    setWindowTitle(QCoreApplication::translate("DravikMonitor", "Dravik Monitor"));
    QMetaObject::connectSlotsByName(this);
    QIcon icon(QStringLiteral(":/DravikMonitor/Resources/DravikMonitor16.png"));
    icon.addFile(QStringLiteral(":/DravikMonitor/Resources/DravikMonitor32.png"), QSize(32, 32));
    setWindowIcon(icon);
    m_view = new UserActivityView(services, this);
    grid->addWidget(m_view);
    // The window opens wide enough for every column of the list.
    resize(std::max(width(), m_view->sizeHint().width() + vertical->contentsMargins().left() +
                                 vertical->contentsMargins().right()),
           height());
}
