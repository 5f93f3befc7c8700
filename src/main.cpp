#include "formats/spreadsheet.h"
#include "startup.h"

int main(int argc, char** argv) {
  // The .xls reader's child process is this program called with a hidden
  // argument; it reads one file and exits before anything else starts.
  if (int status = velmora::run_xls_helper_if_asked(argc, argv); status >= 0) return status;
  return velmora::run(argc, argv);
}
