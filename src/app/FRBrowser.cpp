// The web-browser frame.
#include "app/FRBrowser.h"

#include "ui_FRBrowser.h"

TFRBrowser::TFRBrowser(TComponent* owner) : TFrame(owner, Designer<Ui::TFRBrowser>()) {
    // Binds WB to the designer form's control named "WB".
    WB = Bind<TWebBrowser>("WB");
}
