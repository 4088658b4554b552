#pragma once
// A report message as it crosses module boundaries: the id of a message-table entry, its insertion strings and
// the log topic it is published under. The order of the operations is shared by every deliverable's copy.

#include "Core/VStringArray.h"

#include "Win32/Types.h"
#include "Win32/Unknown.h"

struct IReportMessageParams : public IUnknown
{
    // Starts a new message with this id and the own module; the topic stays.
    virtual void Reset(DWORD messageId) = 0;
    // Copies another message when it is a VReportMessageParams of any deliverable; the topic is not copied.
    virtual void Assign(const IReportMessageParams* source) = 0;
    virtual DWORD GetMessageId() const = 0;
    // A text already formatted stays as it is.
    virtual void SetMessageId(DWORD messageId) = 0;
    virtual int GetTopic() const = 0;
    virtual void SetTopic(int topic) = 0;
    virtual DWORD GetUserValue() const = 0;
    virtual void SetUserValue(DWORD value) = 0;
    // Appends an insertion string; null appends an empty one.
    virtual void AddString(const WCHAR* text) = 0;
    // Appends narrow text of the thread's code page; null appends an empty string.
    virtual void AddStringA(const char* text) = 0;
    // Appends the value formatted with a message-style format ("%1!05d!", "%1!d!", "0x%1!08x!").
    virtual void AddFormatted(const WCHAR* format, DWORD value) = 0;
    virtual HMODULE GetModule() const = 0;
    // The formatted text, formatted on first use and then fixed until Reset or Assign.
    virtual const WCHAR* GetText() = 0;
    // The same, formatted on first use without the line breaks of the message definition.
    virtual const WCHAR* GetTextOneLine() = 0;
    // The text combined with the source location through the wrapper message, when a location is set.
    virtual const WCHAR* GetTextWithLocation(DWORD wrapperMessageId) = 0;
    // Characters of the text formatted so far; 0 before any formatting.
    virtual size_t GetTextLength() const = 0;
    virtual const VStringArray& GetStrings() const = 0;
};
