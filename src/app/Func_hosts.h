// The hosts-file update after the software installation: the CA's hosts mapped to the CA server's
// internal address, every other line of the file kept as it was.
#pragma once

#include <array>
#include <string>

// A row of the address table: its label, then the addresses of "crl1." + D, "crl." + D, D and
// "www." + D, "ocsp." + D and "tsp." + D.
using THostsRow = std::array<std::string, 6>;
inline constexpr int kHostsRows = 20;

// Rewrites the hosts file: the CA's and the PKI domain's names (in any letter case, wherever they
// stand on a line) are taken off their lines, a line left without a name goes, and six lines map the
// CA's hosts to the row's addresses (row of the table, or addresses when given). The file keeps its
// encoding (a UTF-8 or UTF-16 byte-order mark, else the ANSI code page) and every other byte; it is
// replaced whole, so a failure leaves the old file. False with *err set; the file is then untouched.
bool SetCAHosts(int row, const THostsRow* addresses, std::string* err);
