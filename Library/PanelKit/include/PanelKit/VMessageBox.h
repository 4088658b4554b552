#pragma once
// The system's message boxes: with a parent, a missing caption is the application's name and a type without an
// icon gets the one its buttons suggest; without a parent, the application-wide box.

#include "Mfc/CWnd.h"

class IReportMessageParams;

LPCWSTR VGetAppName();
int VMessageBox(CWnd* parent, const WCHAR* text, UINT type = MB_OK, const WCHAR* caption = nullptr);
int VMessageBox(const WCHAR* text, UINT type = MB_OK, const WCHAR* caption = nullptr);
int VMessageBox(CWnd* parent, const IReportMessageParams* message, UINT type = MB_OK, const WCHAR* caption = nullptr);
int VMessageBox(const IReportMessageParams* message, UINT type = MB_OK, const WCHAR* caption = nullptr);
