// frmSelectColorSchema: how the copies in a Plenara folder are coloured (Groups.color):
// 1 no colours, 2 the colours their owners gave them, 3 one colour per member chosen here.
// Each option shows its example picture.
//
// User-interface thread only.
#pragma once

#include <QDialog>
#include <QString>

#include "merge/m_plenara.h"  // the schema numbers

class QLabel;
class QRadioButton;

namespace plenara {

struct Host;

// The schema preselected for a stored one: 0 (nothing chosen yet) and unknown values are 3.
short PreselectedSchema(short stored);
// The example picture of a schema: "nocolors", "usercolors" or "colors".
QString ExampleOfSchema(short schema);

// The form. Its controls carry their names (optNoColors, optUserColors, optMyColors, cmdOK,
// cmdHelp, imgExample, ...), by which tests find them.
class FrmSelectColorSchema : public QDialog {
  public:
    FrmSelectColorSchema(Host& host, short schema, QWidget* parent = nullptr);
    short schema() const { return schema_; }
    // The key of the example picture shown.
    const QString& exampleKey() const { return exampleKey_; }

  private:
    void Choose(short schema);

    Host& host_;
    short schema_ = kSchemaMyColors;
    QString exampleKey_;
    QLabel* example_ = nullptr;
};

// frmSelectColorSchema.GetColorSchema: shows the form modally with `iColor` preselected and
// returns the schema chosen (closing the window keeps the current choice).
short GetColorSchema(Host& host, short iColor, QWidget* parent);

}  // namespace plenara
