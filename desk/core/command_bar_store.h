// Keeps the controls that add-ins added to a command bar without marking them temporary, from
// one run of desk to the next, as Outlook keeps its menu customisations. The file is
// "<AppData>/Microsoft/Outlook/outcmd.dat" (where Outlook keeps them too), a JSON document:
//
//   {"Menu Bar": [{"builtIn": 30007, "controls": [...]},            a built-in popup holding some
//                 {"position": 8, "type": 10, "id": 1, "caption": "&Plenara", "tag": "OlGroup",
//                  "parameter": "", "enabled": true, "visible": true, "beginGroup": false,
//                  "controls": [...]}]}                               an add-in's control
//
// The file is read as untrusted input: size, depth, counts and text lengths are bounded, and a
// damaged document adds nothing.
#pragma once

#include <QByteArray>
#include <QString>

#include "command_bars.h"

namespace desk {

// The added, non-temporary controls of `bar` (with their positions and the built-in popups
// that hold them) as a document of the form above.
QByteArray SaveAddedControls(const CommandBar& bar);
// Adds what `document` holds for `bar` (by its name) to a freshly built bar. False when the
// document is damaged or too large; then the bar is left as it was.
bool RestoreAddedControls(const QByteArray& document, CommandBar* bar);

// The file of the user's command-bar customisations.
QString CommandBarFile();
// Reads the file (empty when there is none or it is larger than any customisation would be).
QByteArray ReadCommandBarFile();
// Replaces the file atomically; false when it could not be written.
bool WriteCommandBarFile(const QByteArray& document);

}  // namespace desk
