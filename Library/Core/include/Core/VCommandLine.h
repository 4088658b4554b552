#pragma once
// Building a command line from separate words so that the Windows argv rules (CommandLineToArgvW, and process
// creation, which splits the same way) give every word back exactly as it was.

#include "Core/VUnicodeString.h"

// The word as it must stand in a command line. A word other than the first is put in double quotes when it is
// empty or holds a blank, a tab or a double quote; inside, a double quote is escaped with a backslash and the
// backslashes in front of a double quote (or of the closing one) are doubled. The first word, the program, is
// read without escapes: it is quoted when it is empty or holds a blank or a tab, and cannot hold a double quote.
VUnicodeString VQuoteCommandLineWord(const VUnicodeString& word, bool program = false);

// Appends the word to the command line, after a blank when the line is not empty; the first word of an empty
// line is quoted as the program.
void VAppendCommandLineWord(VUnicodeString& commandLine, const VUnicodeString& word);
