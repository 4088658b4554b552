#pragma once
// The library's exceptions. They carry no text of their own; the class says what went wrong.

#include <exception>

// FormatMessage found no message of that id (ERROR_MR_MID_NOT_FOUND or ERROR_RESOURCE_TYPE_NOT_FOUND).
class MessageNotFound : public std::exception
{
};

// FormatMessage refused its arguments (ERROR_INVALID_PARAMETER), inserts that do not fit the arguments included.
class InvalidParameter : public std::exception
{
};

// A malformed UTF-8 sequence or an unpaired high surrogate.
class IllegalSequence : public std::exception
{
};
