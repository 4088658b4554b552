#pragma once
// The monitor's list: one row per live session of every running server, refreshed once a second, with a kill
// action (Ctrl+K or the row's context menu) that disconnects the selected sessions after asking.

#include "UserActivityItem.h"

#include "Core/VMap.h"
#include "Mfc/CWnd.h"

#include <QTreeWidget>

class UserActivityView : public QTreeWidget
{
public:
    UserActivityView(IWbemServices* services, QWidget* parent);
    ~UserActivityView() override;

    // One pass over the sessions: rows are added, brought up to date, and removed for sessions no longer seen.
    void Refresh();
    void ShowContextMenu(const QPoint& position);
    void OnKill();
    // Wide enough for every column as sized to its contents, with the frame and a vertical scroll bar.
    QSize sizeHint() const override;

protected:
    void timerEvent(QTimerEvent* event) override;

private:
    void RemoveRow(UserActivityItem* row);

    // The view as the parent of its message boxes.
    CWnd m_window;
    IWbemServices* m_services;
    VMap<VUnicodeString, UserActivityItem*> m_rows {25};
    int m_timer = 0;
};
