#pragma once
// The file dialog with a repaired initial file name: a folder or drive written as the name becomes the default
// file name in that folder (or nothing), so the dialog always opens. Qt's dialog is given Linux paths (a Windows
// path as the Linux path it names); the chosen path comes back as a Linux path, which the layer takes as it is.

#include "Core/VUnicodeString.h"
#include "Mfc/CWnd.h"

#include <string>

#define OFN_READONLY 0x00000001u
#define OFN_OVERWRITEPROMPT 0x00000002u
#define OFN_HIDEREADONLY 0x00000004u
#define OFN_SHOWHELP 0x00000010u
#define OFN_PATHMUSTEXIST 0x00000800u
#define OFN_FILEMUSTEXIST 0x00001000u
#define OFN_ENABLESIZING 0x00800000u

class VFileDialog
{
public:
    VFileDialog(bool open, const WCHAR* defaultExtension, const WCHAR* fileName, DWORD flags, const WCHAR* filter,
                CWnd* parent);
    VFileDialog(bool open, const WCHAR* defaultFileName, const WCHAR* title, const WCHAR* okText,
                const WCHAR* defaultExtension, const WCHAR* fileName, DWORD flags, const WCHAR* filter, CWnd* parent);

    // IDOK with the chosen path, or IDCANCEL.
    INT_PTR DoModal();
    void SetInitialDirectory(const WCHAR* folder) { m_initialFolder = folder; }
    // The filter shown first and, after DoModal, the one the user chose; counted from 1.
    void SetFilter(UINT index) { m_filterIndex = index; }
    UINT GetSelectedFilter() const { return m_filterIndex; }

    const std::u16string& GetFileNameBuffer() const { return m_fileName; }
    CStringW GetPathName() const { return CStringW(m_path); }
    // The chosen file's folder, without the separator before the file name.
    VUnicodeString GetDirectory() const;
    DWORD GetFlags() const { return m_flags; }

private:
    void ValidateAndResetFilename();

    bool m_open;
    std::u16string m_defaultExtension;
    std::u16string m_fileName;
    DWORD m_flags;
    std::u16string m_filter;
    CWnd* m_parent;
    UINT m_filterIndex = 1;
    std::u16string m_title;
    VUnicodeString m_okText;
    std::u16string m_defaultFileName;
    VUnicodeString m_initialFolder;
    std::u16string m_path;
};
