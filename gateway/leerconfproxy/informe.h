// What a reading of the gateway's files found wrong or doubtful, with the file and
// line it is about.  The readers write their messages to the level log as they always
// did; while a capture is alive on the reading thread, each message is also handed to
// it, so that `mvlproxy --check` can print the reader's own words with their place in
// the file instead of parsing the files a second time.
#pragma once

#include <string>
#include <vector>

#include "common/texto/formato.h"

enum class Gravedad {
  kError,  // the gateway would not start with it (or a reload is refused)
  kAviso,  // it loads, but is likely not what was meant
};

struct Hallazgo {
  Gravedad gravedad;
  std::string fichero;
  int linea;  // from 1; 0 when the finding is about the whole file
  std::string texto;  // the message as the log has it, without the line end
};

// Collects the findings of the readers that run on this thread while it lives.
// Captures nest: the innermost one collects.
class CapturaInforme {
 public:
  // `sinDiario`: the findings that the start-up journals ("ipnotraza.cfg") go to the
  // capture only, so that a check writes no journal into the folder it looks at.
  explicit CapturaInforme(bool sinDiario = false);
  ~CapturaInforme();
  CapturaInforme(const CapturaInforme&) = delete;
  CapturaInforme& operator=(const CapturaInforme&) = delete;

  // This thread's innermost capture, or null.
  static CapturaInforme* Activa();

  void Anota(Gravedad g, const char* fichero, int linea, const char* texto);
  const std::vector<Hallazgo>& hallazgos() const { return hallazgos_; }
  int Cuenta(Gravedad g) const;
  bool sinDiario() const { return sinDiario_; }

 private:
  CapturaInforme* anterior_;
  bool sinDiario_;
  std::vector<Hallazgo> hallazgos_;
};

// Writes the message at `nivel` in the level log (0: in no log) and hands it, with
// its file and line, to this thread's capture when there is one.
void InformaCfg(int nivel, Gravedad g, const char* fichero, int linea, const char* formato, ...)
    MVL_FORMATO_PRINTF(5, 6);
