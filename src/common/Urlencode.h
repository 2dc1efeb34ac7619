// URL form encoding of one form value.
#pragma once

#include "common/VclTypes.h"

// Letters, digits and "_*-." pass; a blank becomes "+"; every other byte "%XX" in upper case.
AnsiString EncodeUrl(AnsiString text);
