#!/usr/bin/python3
# word_bench's peer: the same form fill as the component's, written directly against the office's own
# Python bridge, on the office word_bench runs. Usage: word_fill.py PIPE CELLS; CELLS holds one cell a
# line: table, row, cell (1-based) and its UTF-8 text, tab-separated. Each stdin line "SOURCE<TAB>SAVED"
# (Linux paths) is one fill: open, the cells written, saved as RTF, closed; the answer is its seconds.
import sys
import time

import uno
from com.sun.star.beans import PropertyValue


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


def main():
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext("com.sun.star.bridge.UnoUrlResolver", local)
    office = resolver.resolve("uno:pipe,name=%s;urp;StarOffice.ComponentContext" % sys.argv[1])
    desktop = office.ServiceManager.createInstanceWithContext("com.sun.star.frame.Desktop", office)
    cells = []
    with open(sys.argv[2], encoding="utf-8") as f:
        for line in f:
            table, row, cell, text = line.rstrip("\n").split("\t")
            # The office names a cell by its column letter and row number.
            cells.append((int(table) - 1, chr(ord("A") + int(cell) - 1) + row, text))
    load = (prop("Hidden", True), prop("MacroExecutionMode", 0), prop("UpdateDocMode", 0))
    store = (prop("FilterName", "Rich Text Format"), prop("Overwrite", True))
    for line in sys.stdin:
        source, saved = line.rstrip("\n").split("\t")
        start = time.perf_counter()
        doc = desktop.loadComponentFromURL(uno.systemPathToFileUrl(source), "_blank", 0, load)
        tables = doc.getTextTables()
        for table, name, text in cells:
            tables.getByIndex(table).getCellByName(name).setString(text)
        doc.storeAsURL(uno.systemPathToFileUrl(saved), store)
        doc.close(True)
        print("%.6f" % (time.perf_counter() - start), flush=True)


main()
