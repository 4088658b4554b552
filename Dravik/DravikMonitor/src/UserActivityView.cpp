/*
 * Keeps a sortable list of sessions in step with a WMI query and disconnects the ones the user
 * picks. The constructor fills the list and starts the timer, and each tick repeats Refresh, which
 * matches sessions to rows by key. The tree owns the rows while m_rows only points to them, so
 * both must change together: Refresh adds to both and RemoveRow takes from both. Killing a session
 * goes through the same RemoveRow, without waiting for the next tick.
 */
#include "UserActivityView.h"

#include "Mfc/MessageBox.h"
#include "PanelKit/VMessageBox.h"

#include <QCoreApplication>
#include <QCursor>
#include <QHeaderView>
#include <QMenu>
#include <QScrollBar>
#include <QShortcut>
#include <QTimerEvent>

#include <vector>

namespace
{
// A title's position is its column number, so the order must follow UserActivityColumn.
const char* const kColumnTitles[ColumnCount] = {"Username",           "Login Time",
                                                "IP Address",         "Protocol",
                                                "Bytes Sent (Speed)", "Bytes Received (Speed)",
                                                "Average Throughput"};

QString Translated(const char* text)
{
    return QCoreApplication::translate("UserActivityView", text);
}
}

UserActivityView::UserActivityView(IWbemServices* services, QWidget* parent) : QTreeWidget(parent), m_services(services)
{
    // The view holds its own reference until the destructor releases it; the pointer must not be
    // null.
    m_services->AddRef();
    m_window.Attach(this);
    setContextMenuPolicy(Qt::CustomContextMenu);
    setRootIsDecorated(false);
    setUniformRowHeights(true);
    // Sorting stays on, so rows move when they are added or their values change, and a row's index
    // must not be kept.
    setSortingEnabled(true);
    setExpandsOnDoubleClick(false);
    setAllColumnsShowFocus(true);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    // A stretched last column would take up spare width, and sizeHint could no longer read the
    // width of the contents from the header's length.
    header()->setStretchLastSection(false);
    QStringList titles;
    for (const char* title : kColumnTitles)
        titles << QString::fromUtf8(title);
    setHeaderLabels(titles);
    for (int column = ColumnBytesSent; column <= ColumnAverage; ++column)
        headerItem()->setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
    sortByColumn(ColumnUserName, Qt::AscendingOrder);
    // The first pass comes before the columns are sized so that they fit real rows; later passes
    // leave the widths alone.
    Refresh();
    for (int column = 0; column < ColumnCount; ++column)
        resizeColumnToContents(column);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    m_timer = startTimer(1000, Qt::CoarseTimer);
    connect(this, &QWidget::customContextMenuRequested, this, &UserActivityView::ShowContextMenu);
    auto* kill = new QShortcut(QKeySequence(Translated("Ctrl+K")), this);
    kill->setContext(Qt::WindowShortcut);
    connect(kill, &QShortcut::activated, this, &UserActivityView::OnKill);
}

UserActivityView::~UserActivityView()
{
    m_services->Release();
}

QSize UserActivityView::sizeHint() const
{
    const QSize base = QTreeWidget::sizeHint();
    return {header()->length() + 2 * frameWidth() + verticalScrollBar()->sizeHint().width(), base.height()};
}

void UserActivityView::timerEvent(QTimerEvent* event)
{
    // The base class runs timers of its own, and these must still reach it.
    if (event->timerId() == m_timer)
        Refresh();
    else
        QTreeWidget::timerEvent(event);
}

void UserActivityView::Refresh()
{
    WmiSessionQuery query(m_services);
    // Used as a set: only the presence of a key counts.
    VMap<VUnicodeString, bool> seen(25);
    // A query that does not start, or stops part-way, leaves the sessions it did not reach unseen: their rows go,
    // and the next pass brings them back.
    if (query.Execute())
    {
        WmiSessionInfo session;
        while (query.Next(session))
        {
            const VUnicodeString key = RowKey(session);
            seen.Set(key, true);
            UserActivityItem* row = nullptr;
            if (m_rows.Lookup(key, row))
                row->Update(session);
            else
            {
                row = new UserActivityItem(session);
                addTopLevelItem(row);
                m_rows.Set(key, row);
            }
        }
    }
    // Stale rows are collected first because RemoveRow changes m_rows, which the iterator is still
    // walking.
    std::vector<UserActivityItem*> gone;
    VMap<VUnicodeString, UserActivityItem*>::Iterator rows(m_rows);
    VUnicodeString key;
    UserActivityItem* row = nullptr;
    while (rows.Next(key, row))
        if (!seen.IsPresent(key))
            gone.push_back(row);
    for (UserActivityItem* stale : gone)
        RemoveRow(stale);
}

// Destroys the row, so the caller's pointer is dead afterwards. The key lives inside the row and
// has to be used before the delete; taking the item out of the tree hands its ownership back.
void UserActivityView::RemoveRow(UserActivityItem* row)
{
    row->setSelected(false);
    m_rows.RemoveKey(row->Key());
    delete takeTopLevelItem(indexOfTopLevelItem(row));
}

void UserActivityView::ShowContextMenu(const QPoint& position)
{
    if (itemAt(position) == nullptr)
        return;
    QMenu menu(this);
    QAction* kill = menu.addAction(Translated("&Kill"), this, &UserActivityView::OnKill);
    kill->setShortcut(QKeySequence(Translated("Ctrl+K")));
    menu.exec(QCursor::pos());
}

void UserActivityView::OnKill()
{
    // The question and each failure's message run an event loop in which the refresh destroys the rows of sessions
    // that ended: only the keys are held across them, and each row is looked up again when its turn comes.
    std::vector<VUnicodeString> keys;
    // Refresh adds only UserActivityItem rows, which is what the cast relies on.
    for (QTreeWidgetItem* item : selectedItems())
        keys.push_back(static_cast<UserActivityItem*>(item)->Key());
    if (keys.empty())
        return;
    if (VMessageBox(&m_window, u"Do you really want to kill the selected session(s)?", MB_YESNO) != IDYES)
        return;
    for (const VUnicodeString& key : keys)
    {
        UserActivityItem* row = nullptr;
        if (!m_rows.Lookup(key, row))
            continue;
        VReportMessageParams error;
        // After a failure the row stays until a refresh no longer sees its session.
        if (SUCCEEDED(DisconnectSession(m_services, row->SessionNumber(), row->ServiceName(), error)))
            RemoveRow(row);
        else
            VMessageBox(&m_window, &error, MB_OK);
    }
}
