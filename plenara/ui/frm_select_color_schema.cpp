/*
 * Lets the user pick one of three colour schemas, each shown with its example picture. The
 * kOptions table drives the radio buttons. Checking a button calls Choose, which records schema_
 * at once and swaps the picture. The constructor maps the stored value through PreselectedSchema
 * and checks the matching button. GetColorSchema runs the form modally and returns schema_ however
 * the form was closed. If the form throws, it falls back to the preselected value.
 */
#include "ui/frm_select_color_schema.h"

#include <QDialogButtonBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "app/help.h"
#include "app/host.h"
#include "app/language.h"
#include "app/window.h"
#include "ui/image_lists.h"

namespace plenara {
namespace {

constexpr char kSection[] = "frmSelectColorSchema";
// Every example picture is requested at this width.
constexpr int kExampleWidth = 240;

// The control's name is also its language key, and the order of kOptions is the top-to-bottom
// order of the buttons.
struct SchemaOption {
    short schema;
    const char* name;  // the control's name and its language key
};
constexpr SchemaOption kOptions[] = {
    {kSchemaNoColors, "optNoColors"},
    {kSchemaUserColors, "optUserColors"},
    {kSchemaMyColors, "optMyColors"},
};

}  // namespace

// kSchemaNoColors and kSchemaUserColors are kept, and anything else becomes kSchemaMyColors. For
// example, 0 → kSchemaMyColors and 2 → 2 (when that is kSchemaUserColors).
short PreselectedSchema(short stored) {
    return stored == kSchemaNoColors || stored == kSchemaUserColors ? stored : kSchemaMyColors;
}

QString ExampleOfSchema(short schema) {
    switch (schema) {
        case kSchemaNoColors:
            return QStringLiteral("nocolors");
        case kSchemaUserColors:
            return QStringLiteral("usercolors");
        // Covers kSchemaMyColors and every other value, so every schema gets a picture.
        default:
            return QStringLiteral("colors");
    }
}

FrmSelectColorSchema::FrmSelectColorSchema(Host& host, short schema, QWidget* parent)
    : QDialog(parent), host_(host) {
    auto text = [&](const char* key) {
        return QString::fromStdString(GetString(host_, kSection, key));
    };
    setObjectName(kSection);
    setWindowTitle("Plenara" + text("Caption"));

    auto* label1 = new QLabel(text("Label1"));
    label1->setObjectName("Label1");
    label1->setWordWrap(true);

    auto* frame1 = new QGroupBox(text("Frame1"));
    frame1->setObjectName("Frame1");
    auto* options = new QVBoxLayout(frame1);
    for (const SchemaOption& option : kOptions) {
        auto* button = new QRadioButton(text(option.name));
        button->setObjectName(option.name);
        // The lambda captures the option by value, so each button keeps its own schema. toggled
        // fires for the button turning off as well, and only the one turning on calls Choose.
        connect(button, &QRadioButton::toggled, this, [this, option](bool on) {
            if (on) Choose(option.schema);
        });
        options->addWidget(button);
    }
    options->addStretch();

    auto* frame2 = new QGroupBox(text("Frame2"));
    frame2->setObjectName("Frame2");
    example_ = new QLabel;
    example_->setObjectName("imgExample");
    example_->setAlignment(Qt::AlignCenter);
    (new QVBoxLayout(frame2))->addWidget(example_);

    auto* buttons = new QDialogButtonBox;
    QPushButton* ok = buttons->addButton(text("cmdOK"), QDialogButtonBox::AcceptRole);
    ok->setObjectName("cmdOK");
    ok->setDefault(true);
    QPushButton* help = buttons->addButton(text("cmdHelp"), QDialogButtonBox::HelpRole);
    help->setObjectName("cmdHelp");
    // There is no Cancel button, and closing the window changes nothing either, because the caller
    // reads schema_, not exec's result.
    connect(ok, &QPushButton::clicked, this, &QDialog::accept);
    connect(help, &QPushButton::clicked, this, [this] {
        ShowHelpTopic(host_, this, "Create_new_Plenara.htm");
    });

    auto* row = new QHBoxLayout;
    row->addWidget(frame1, 1);
    row->addWidget(frame2);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(label1);
    layout->addLayout(row);
    layout->addWidget(buttons);

    // The example of the default schema first, then the schema asked for.
    Choose(kSchemaMyColors);
    // schema_ is set before any button is checked. This loop checks exactly one button, because
    // PreselectedSchema only returns values that appear in kOptions.
    schema_ = PreselectedSchema(schema);
    for (const SchemaOption& option : kOptions)
        if (option.schema == schema_) findChild<QRadioButton*>(option.name)->setChecked(true);
    // Chooses again so that schema_ and the picture match the preselection even if setChecked
    // emitted no toggled signal.
    Choose(schema_);
    OnTop(host_, this);
}

void FrmSelectColorSchema::Choose(short schema) {
    // schema_ follows every click, not only OK, which is why closing the window keeps the current
    // choice.
    schema_ = schema;
    exampleKey_ = ExampleOfSchema(schema);
    example_->setPixmap(images::Example(exampleKey_, kExampleWidth));
}

short GetColorSchema(Host& host, short iColor, QWidget* parent) {
    try {
        FrmSelectColorSchema form(host, iColor, parent);
        form.exec();
        return form.schema();
    } catch (const std::exception& error) {
        host.LogException(error, "frmSelectColorSchema_GetColorSchema()", 10, LineComment(10));
        // The fallback is always one of the three valid schemas, even when iColor was 0 or
        // unknown.
        return PreselectedSchema(iColor);
    }
}

}  // namespace plenara
