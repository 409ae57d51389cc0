// Process entry: the application object, the main window, the message loop.
#include "Application.h"
#include "Unit1.h"

int main(int argc, char** argv) {
  TApplication application(argc, argv);
  TForm1 form;
  Form1 = &form;
  form.show();
  const int status = application.exec();
  Form1 = nullptr;
  return status;
}
