#pragma once
// The monitor's main window: the session view in a grid inside a vertical box, widened to the view's width.

#include "Win32/Wbem.h"

#include <QMainWindow>

class UserActivityView;

class DravikMonitor : public QMainWindow
{
public:
    explicit DravikMonitor(IWbemServices* services, QWidget* parent = nullptr);

    UserActivityView* View() const { return m_view; }

private:
    UserActivityView* m_view;
};
