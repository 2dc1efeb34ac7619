// The table work on an open Word document that the form exports do: a cell's text, a table deleted, a
// picture after a cell's text, the bar-code picture in the first table. Each releases its intermediate
// objects before it returns; a failure leaves the document as far as the failing call got.
#pragma once

#include "common/ComObj.h"

// Replaces the whole text of cell `cell` of row `row` of table `table` (1-based; note the order): 1 done,
// 0 when a Word call failed (a debug line says which).
int SetCellText(Variant document, int table, int cell, int row, const char* text);
// Deletes table `table`: the later ones move up by one. 1 done, 0 on failure.
int DeleteTable(Variant document, int table);
// Places the picture inline just after the text of the range (a whole cell); false on any failure.
bool InsertPicture(Variant document, Variant range, AnsiString picturePath);
// The bar-code picture into cell (row, column) of table 1: true when the path is empty (nothing to do) or
// the picture went in, false when the file is missing or the insertion failed. A failure to reach the
// cell raises EOleException to the caller.
bool InsertBarcodePicture(Variant document, AnsiString picturePath, int row, int column);

// The running Word ("Word.Application"), else a new one; *created says that this call started it. False
// when neither can be had.
bool AttachWord(Variant* word, bool* created);

// Opens the document in a visible Word window and leaves it open for the user. On a failure to reach
// Word, err (the caller's 4096-byte buffer) gets the text appended; later failures are the bare false,
// among them a document that opened but cannot be shown (no display): it is closed again.
bool ViewWordDoc(const char* path, char* err);
// Prints the document on the named printer and closes it; with customLayout, margins of 20, 10, 25 and 20
// points and PrintOut(false, 1, 2). A failure is shown in a message box. The Word instance is left as it
// was found: its visibility and active printer restored, and quit after a failure only when this call
// started it.
bool PrintDoc(const char* path, const char* printerName, bool customLayout);
