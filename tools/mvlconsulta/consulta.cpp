/*
 * Queries the log server over its queue connection and prints the answer as a state word,
 * configuration text or journal lines. LeeOpciones fills Opciones from a table whose row index is
 * also the getopt code, starting from PeticionPorDefecto. Ejecuta then needs Conexion::Abre, which
 * announces the client with IPC_MSG_ON, before any Pregunta; the destructor sends IPC_MSG_OFF and
 * closes. Pregunta gathers an answer that may span several messages into one Respuesta, and the
 * Texto functions render it. SiguientePagina derives the next journal request from the last answer
 * until the records stop advancing or the page limit is reached.
 */
#include "tools/mvlconsulta/consulta.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <sstream>

#include "common/sockets/sockets.h"
#include "common/tiempos/tiempos.h"
#include "libmensa/mvlipc.h"
#include "logserver/tramapar.h"
#include "common/opciones/opciones.h"
#include "platform/errores.h"

namespace consulta {

namespace par = bitasrv::par;

namespace {

using bitasrv::Peticion;

// The string must be exactly `ancho` characters long and all ASCII digits.
bool SoloDigitos(const std::string& s, std::size_t ancho) {
  return s.size() == ancho && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A part of Sesion: the text blank-padded to its width, as the journal pads it.
bool PonParte(std::string& sesion, std::size_t desde, std::size_t ancho, const std::string& valor) {
  // An empty or oversized part is refused. "A123" with width 9 becomes "A123" plus five blanks,
  // replacing only that slice of Sesion.
  if (valor.empty() || valor.size() > ancho) return false;
  std::string parte = valor + std::string(ancho - valor.size(), ' ');
  sesion.replace(desde, ancho, parte);
  return true;
}

// A type code: one character stands for itself, a number for the code.
bool LeeTipoCliente(const std::string& s, int32_t& tipo) {
  // A number is tried first, so "7" means code 7 and "M" means its character code, 77. "0" is
  // outside 1..65535 and falls through to '0', code 48.
  long v = 0;
  if (mvl::opciones::LeeEntero(s.c_str(), 1, 65535, v)) {
    tipo = static_cast<int32_t>(v);
    return true;
  }
  if (s.size() == 1) {
    tipo = static_cast<unsigned char>(s[0]);
    return true;
  }
  return false;
}

using Accion = std::function<bool(Opciones&, const std::string&)>;

// A row's position in the table gives its option code, and both its name and its alias map to that
// same code.
struct Opcion {
  const char* nombre;  // as documented
  const char* alias;   // its name in earlier versions, still taken; null for none
  bool conValor;
  Accion accion;
};

// The setter runs only when the text is an integer inside [minimo, maximo]; otherwise the option
// is invalid.
Accion Numero(long minimo, long maximo, std::function<void(Opciones&, long)> pon) {
  return [=](Opciones& op, const std::string& v) {
    long n = 0;
    if (!mvl::opciones::LeeEntero(v.c_str(), minimo, maximo, n)) return false;
    pon(op, n);
    return true;
  };
}

// For options without a value: the value text is ignored and the action always succeeds.
Accion Marca(std::function<void(Opciones&)> pon) {
  return [=](Opciones& op, const std::string&) {
    pon(op);
    return true;
  };
}

// --state, --log and --cfg only set the request kind. When several are given, the last one on the
// line wins.
Accion Clase(int clase) {
  return Marca([clase](Opciones& op) { op.peticion.clase = clase; });
}

// A text field of the request: exactly `ancho` digits.
Accion Digitos(std::size_t ancho, std::string bitasrv::Peticion::*campo) {
  // The pointer to member picks which text field of the request gets the digits.
  return [=](Opciones& op, const std::string& v) {
    if (!SoloDigitos(v, ancho)) return false;
    op.peticion.*campo = v;
    return true;
  };
}

// One part of Sesion: from `desde`, `ancho` characters.
Accion ParteSesion(std::size_t desde, std::size_t ancho) {
  // Later options overwrite earlier ones on the same slice. --calling after --session changes only
  // the first part, while --session after --calling replaces everything.
  return [=](Opciones& op, const std::string& v) { return PonParte(op.peticion.sesion, desde, ancho, v); };
}

// The options, in the order of the help text.  The Spanish names of earlier
// versions stay as aliases: scripts of a site may use them.
const std::vector<Opcion>& TablaOpciones() {
  namespace c = bitasrv::campo;
  // Built once on first use. The help row must stay first, because -h is mapped to index 0.
  static const std::vector<Opcion> tabla = {
      {"help", nullptr, false, Marca([](Opciones& op) { op.ayuda = true; })},
      {"version", nullptr, false, Marca([](Opciones& op) { op.version = true; })},
      {"host", nullptr, true, [](Opciones& op, const std::string& v) { return !(op.host = v).empty(); }},
      {"port", "puerto", true, Numero(1, 65535, [](Opciones& op, long n) { op.puerto = static_cast<int>(n); })},
      {"client", "cliente", true, [](Opciones& op, const std::string& v) { return LeeTipoCliente(v, op.tipoCliente); }},
      {"timeout", "plazo", true,
       Numero(1, 86400000, [](Opciones& op, long n) { op.plazo = std::chrono::milliseconds(n); })},
      {"state", "estado", false, Clase(bitasrv::kConsultaEstado)},
      {"log", nullptr, false, Clase(bitasrv::kConsultaLog)},
      {"cfg", nullptr, false, Clase(bitasrv::kConsultaCfg)},
      {"kind", "clase", true, Numero(0, 255, [](Opciones& op, long n) { op.peticion.clase = static_cast<int>(n); })},
      {"gateway-type", "tipo", true,
       Numero(0, 255, [](Opciones& op, long n) { op.peticion.tipo = static_cast<int>(n); })},
      {"request", "peticion", true,
       Numero(0, 255, [](Opciones& op, long n) { op.peticion.peticion = static_cast<int>(n); })},
      {"session", "sesion", true,
       [](Opciones& op, const std::string& v) {
         if (v.empty() || v.size() > c::kAnchoSesion) return false;
         // Unlike the parts, a short session is padded with '0's to the full width, and a '0' part
         // lets every line through.
         op.peticion.sesion = v + std::string(c::kAnchoSesion - v.size(), '0');
         return true;
       }},
      {"calling", "origen", true, ParteSesion(0, c::kAnchoEntidad)},
      {"called", "destino", true, ParteSesion(c::kAnchoEntidad, c::kAnchoEntidad)},
      {"application", "aplicacion", true, ParteSesion(2 * c::kAnchoEntidad, c::kAnchoAplicacion)},
      {"date", "fecha", true, Digitos(c::kAnchoFecha, &bitasrv::Peticion::fecha)},
      {"time", "hora", true, Digitos(c::kAnchoHora, &bitasrv::Peticion::hora)},
      {"first", "primero", true, Numero(0, 999999999, [](Opciones& op, long n) { op.peticion.primerRegistro = n; })},
      {"last", "ultimo", true, Numero(0, 999999999, [](Opciones& op, long n) { op.peticion.ultimoRegistro = n; })},
      {"backwards", "atras", false, Marca([](Opciones& op) { op.peticion.sentido = bitasrv::kSentidoAtras; })},
      {"direction", "sentido", true,
       Numero(0, 255, [](Opciones& op, long n) { op.peticion.sentido = static_cast<int>(n); })},
      {"max-bytes", nullptr, true,
       Numero(0, 65535, [](Opciones& op, long n) { op.peticion.maxBytes = static_cast<unsigned>(n); })},
      {"max-lines", "max-lineas", true,
       Numero(0, 65535, [](Opciones& op, long n) { op.peticion.maxLineas = static_cast<unsigned>(n); })},
      {"pages", "paginas", true, Numero(0, 1000000, [](Opciones& op, long n) { op.paginas = static_cast<int>(n); })},
      {"raw", "crudo", false, Marca([](Opciones& op) { op.crudo = true; })},
  };
  // Appending rows shifts no codes; inserting rows renumbers every option after them.
  return tabla;
}

// Option codes: the table's index past the range of short options.
constexpr int kPrimerCodigo = 256;

// Both a plain done and a multi-message done exit as done. Every result other than these and
// not-served exits as nothing.
int SalidaDe(int resultado) {
  switch (resultado) {
    case bitasrv::kResultadoHecho:
    case bitasrv::kResultadoVarios:
      return kSalidaHecho;
    case bitasrv::kResultadoNoServida:
      return kSalidaNoServida;
    default:
      return kSalidaNada;
  }
}

}  // namespace

// Asks for the journal, with every filter field all '0's.
Peticion PeticionPorDefecto() {
  Peticion p;
  p.clase = bitasrv::kConsultaLog;
  p.sesion = std::string(bitasrv::campo::kAnchoSesion, '0');
  p.fecha = std::string(bitasrv::campo::kAnchoFecha, '0');
  p.hora = std::string(bitasrv::campo::kAnchoHora, '0');
  return p;
}

bool LeeOpciones(int argc, char** argv, Opciones& op, std::string& error) {
  // The request is reset first, so options apply on top of the defaults.
  op.peticion = PeticionPorDefecto();
  const std::vector<Opcion>& tabla = TablaOpciones();
  std::vector<option> largas;
  // Documented names are registered first and aliases second. An alias behaves exactly like its
  // documented name.
  for (bool alias : {false, true}) {
    for (std::size_t i = 0; i < tabla.size(); ++i) {
      const char* nombre = alias ? tabla[i].alias : tabla[i].nombre;
      if (nombre != nullptr)
        largas.push_back({nombre, tabla[i].conValor ? required_argument : no_argument, nullptr,
                          kPrimerCodigo + static_cast<int>(i)});
    }
  }
  largas.push_back({nullptr, 0, nullptr, 0});
  std::vector<std::string> palabras;
  error = mvl::opciones::Analiza(
      argc, argv, "h", largas.data(),
      [&](int codigo, const char* valor) -> std::string {
        // The message below always uses the documented name, even when the user typed the alias.
        const Opcion& o = tabla[codigo == 'h' ? 0 : static_cast<std::size_t>(codigo - kPrimerCodigo)];
        const std::string v = valor != nullptr ? valor : "";
        if (o.accion(op, v)) return "";
        return "invalid value for --" + std::string(o.nombre) + ": " + v;
      },
      palabras);
  // The tool takes no positional arguments; only the first stray word is reported.
  if (error.empty() && !palabras.empty()) error = "unexpected argument " + palabras.front();
  return error.empty();
}

void EscribeAyuda(std::ostream& out, const char* programa) {
  // Help text for the options above; keep it in step with TablaOpciones.
  out << "Usage: " << programa << " [options]\n"
      << "Asks the log server (bitasrv) over its queue whether the gateway runs, for\n"
         "lines of the gateway's journal or for its configuration file.\n\n"
         "Connection:\n"
         "      --host HOST          the log server's machine (127.0.0.1)\n"
         "      --port PORT          the port of its queue (MVL_IPC_KEY_BASE + 120; 8120)\n"
         "      --client TYPE        this console's type code: a letter, or a number the\n"
         "                           queue accepts (M)\n"
         "      --timeout MS         wait for each message of the answer, in ms\n\n"
         "Query (the journal by default):\n"
         "      --state              whether the gateway runs: \"running\" or \"stopped\"\n"
         "      --log                lines of the journal log.txt\n"
         "      --cfg                the configuration file mvlproxy.cfg\n"
         "      --kind N             the request kind as it travels (1 state, 2 journal,\n"
         "                           3 configuration)\n"
         "      --gateway-type N     the gateway asked about (0: this one)\n"
         "      --request N          the request number (only logged)\n\n"
         "Journal filters and limits:\n"
         "      --session S          24 characters: calling entity (9), called entity (9),\n"
         "                           application (6); a part of '0's lets every line\n"
         "                           through, a part that begins with '*' none\n"
         "      --calling NIF        only the calling entity (blank-padded)\n"
         "      --called NIF         only the called entity\n"
         "      --application APP    only the application\n"
         "      --date YYYYMMDD      from that date on\n"
         "      --time HHMMSS        from that time on, on that date\n"
         "      --first N            the request's first record (PrimerRegistro)\n"
         "      --last N             the record where the previous page ended\n"
         "                           (UltimoRegistro)\n"
         "      --backwards          from the newest line backwards (direction 2)\n"
         "      --direction N        the direction as it travels\n"
         "      --max-bytes N        at most N bytes of data (0: no limit)\n"
         "      --max-lines N        at most N lines (0: no limit)\n"
         "      --pages N            ask for N pages in a row, each from where the\n"
         "                           previous one ended (0: until there are no more)\n\n"
         "Output:\n"
         "      --raw                also show the answer's header fields and messages\n"
         "  -h, --help               show this text\n"
         "      --version            show the version\n\n"
         "The Spanish names of earlier versions (--puerto, --cliente, --plazo, --estado,\n"
         "--clase, --tipo, --peticion, --sesion, --origen, --destino, --aplicacion,\n"
         "--fecha, --hora, --primero, --ultimo, --atras, --sentido, --max-lineas,\n"
         "--paginas, --crudo) are still taken.\n\n"
         "Exit status: 0 done, 1 stopped or nothing found, 2 request not served,\n"
         "3 no connection or no answer, 64 usage error.\n";
}

// --- the connection ----------------------------------------------------------------------

Conexion::~Conexion() {
  // After a connection has been made, IPC_MSG_OFF is sent even when Abre failed after connecting,
  // because fd_ stays set.
  if (fd_ < 0) return;
  par::Envia(fd_, par::CodificaTrama(IPC_MSG_OFF, tipo_, instancia_, nullptr, 0));
  sockets::Cierra(fd_);
}

bool Conexion::Abre(const Opciones& op, std::string& error) {
  // Without --port, the port is the key base plus kTipoCola, cut to 16 bits.
  int puerto = op.puerto != 0 ? op.puerto
                              : static_cast<int>(static_cast<uint16_t>(static_cast<uint32_t>(bitasrv::BaseClaves()) +
                                                                       bitasrv::kTipoCola));
  int errorResolucion = 0;
  // A nonzero errorResolucion tells a name that did not resolve apart from a socket error.
  fd_ = par::ConectaCola(op.host, static_cast<uint16_t>(puerto), &errorResolucion);
  if (fd_ < 0) {
    error = "cannot connect to " + op.host + ":" + std::to_string(puerto) + ": " +
            (errorResolucion != 0 ? std::string("name not resolved")
                                 : std::string(TextoErrorSistema(sockets::UltimoError())));
    return false;
  }
  tipo_ = op.tipoCliente;
  // Never 0: a peer of instance 0 is a server, and its going is reported as a fault.
  instancia_ = static_cast<int32_t>(getpid());
  // A zero timeout falls back to the scaled default.
  plazo_ = op.plazo.count() > 0 ? op.plazo : mvl::tiempos::Escalado(mvl::tiempos::kEsperaRespuestaConsulta);
  if (!par::Envia(fd_, par::CodificaTrama(IPC_MSG_ON, tipo_, instancia_, nullptr, 0))) {
    error = "the queue closed the connection";
    return false;
  }
  return true;
}

bool Conexion::Pregunta(const Peticion& p, Respuesta& r, std::string& error) {
  bitasrv::PeticionCruda cruda = bitasrv::CodificaPeticion(p);
  if (!par::Envia(fd_, par::CodificaTrama(bitasrv::kMsgLeerLogPasarelas, tipo_, instancia_, cruda.data(), cruda.size()))) {
    error = "the queue closed the connection";
    return false;
  }
  r = Respuesta{};
  // Each frame is awaited for up to plazo_. Frames with other message ids are skipped but still
  // start a new wait.
  for (bool primero = true;;) {
    par::Trama t;
    switch (par::LeeTrama(fd_, t, plazo_)) {
      case par::Lectura::Hecha:
        break;
      case par::Lectura::Plazo:
        error = "no answer in " + std::to_string(plazo_.count()) + " ms";
        return false;
      case par::Lectura::Cerrada:
        error = "the queue closed the connection";
        return false;
      case par::Lectura::Invalida:
        error = "frame of invalid length";
        return false;
    }
    if (t.msgId != bitasrv::kMsgLeerLogPasarelas) continue;  // nothing else is an answer
    // The first message's size includes the header; TextoCrudo relies on this.
    r.mensajes.push_back(t.carga.size());
    if (primero) {
      if (t.carga.size() < bitasrv::kLargoCabecera) {
        error = "answer of " + std::to_string(t.carga.size()) + " bytes, without a header";
        return false;
      }
      std::copy_n(t.carga.begin(), bitasrv::kLargoCabecera, r.cabecera.begin());
      r.vista = bitasrv::LeeCabecera(r.cabecera);
      r.datos.assign(t.carga, bitasrv::kLargoCabecera);
      primero = false;
      // Only the multi-message result means more data follows. Any other result completes the
      // answer with this first message.
      if (r.vista.resultado != bitasrv::kResultadoVarios) return true;
      continue;
    }
    // Under the multi-message result, an empty message ends the answer.
    if (t.carga.empty()) return true;
    r.datos += t.carga;
  }
}

// --- showing an answer ---------------------------------------------------------------------

std::string TextoEstado(const Respuesta& r) {
  // Every result other than done, including not-served, prints as "stopped".
  return r.vista.resultado == bitasrv::kResultadoHecho ? "running" : "stopped";
}

bool TextoCfg(const Respuesta& r, std::string& texto) {
  constexpr std::size_t kCuenta = bitasrv::campo::kAnchoNumero;
  // The data opens with a count of kAnchoNumero digits, followed by the text it counts.
  if (r.datos.size() < kCuenta || !SoloDigitos(r.datos.substr(0, kCuenta), kCuenta)) return false;
  auto n = static_cast<std::size_t>(bitasrv::LeeNumero(reinterpret_cast<const unsigned char*>(r.datos.data())));
  // A count larger than the remaining data is refused. Bytes after the counted text are ignored.
  if (n > r.datos.size() - kCuenta) return false;
  texto = r.datos.substr(kCuenta, n);
  // '&' separates the lines: "A=1&B=2" prints as two lines, with a final newline added.
  std::replace(texto.begin(), texto.end(), '&', '\n');
  if (!texto.empty() && texto.back() != '\n') texto += '\n';
  return true;
}

bool TextoLog(const Respuesta& r, std::string& texto) {
  std::vector<bitasrv::EntradaLog> entradas;
  // Whatever entries were read are printed even when the data was cut short; the return value only
  // tells the caller to warn.
  bool entero = bitasrv::LeeEntradas(r.datos, entradas);
  std::ostringstream ss;
  for (const bitasrv::EntradaLog& e : entradas) {
    const std::string& c = e.campos;
    // Fields are split into columns of 8, 6, 9, 9 and 6 characters, after the record number.
    ss << e.registro << ". " << c.substr(0, 8) << ' ' << c.substr(8, 6) << ' ' << c.substr(14, 9) << ' '
       << c.substr(23, 9) << ' ' << c.substr(32, 6) << ' ' << e.texto << '\n';
  }
  texto = ss.str();
  return entero;
}

std::string TextoCrudo(const Respuesta& r) {
  char linea[64];
  std::ostringstream ss;
  snprintf(linea, sizeof linea, "result=0x%02X\n", static_cast<unsigned>(r.vista.resultado));
  ss << linea;
  // Bytes as they came; a field left empty (zeros) shows as points.
  const auto campo = [&r](std::size_t desde) {
    // Each header field is kAnchoNumero bytes read from its offset in the raw header.
    std::string s(reinterpret_cast<const char*>(r.cabecera.data() + desde), bitasrv::campo::kAnchoNumero);
    std::replace_if(s.begin(), s.end(), [](char c) { return c < 0x20 || c == 0x7F; }, '.');
    return s;
  };
  ss << "first=" << campo(bitasrv::cabecera::kPrimeraSeleccion) << '\n'
     << "from=" << campo(bitasrv::cabecera::kDesde) << '\n'
     << "to=" << campo(bitasrv::cabecera::kHasta) << '\n'
     << "lines=" << campo(bitasrv::cabecera::kLineas) << '\n'
     << "messages=" << r.mensajes.size() << '\n';
  for (std::size_t i = 0; i < r.mensajes.size(); ++i) {
    ss << "message[" << i + 1 << "]=";
    if (i == 0) {
      // The first message is shown as header size plus remaining bytes, since its recorded size
      // includes the header.
      ss << bitasrv::kLargoCabecera << '+' << r.mensajes[i] - bitasrv::kLargoCabecera << '\n';
    } else {
      ss << r.mensajes[i] << '\n';
    }
  }
  ss << "data=" << r.datos.size() << '\n';
  return ss.str();
}

bool SiguientePagina(const Peticion& anterior, const Respuesta& r, Peticion& siguiente) {
  if (anterior.clase != bitasrv::kConsultaLog) return false;
  // Only journal queries that succeeded continue. A stopped or not-served answer ends the paging.
  if (r.vista.resultado != bitasrv::kResultadoHecho && r.vista.resultado != bitasrv::kResultadoVarios) return false;
  siguiente = anterior;
  // The request number wraps from 255 to 0.
  siguiente.peticion = (anterior.peticion + 1) & 0xFF;
  if (anterior.sentido == bitasrv::kSentidoAtras) {
    // The record before the lowest one shown; none before record 1.
    if (r.vista.desde <= 1) return false;
    // Stops when the lowest record shown is not below where the last page began, so a repeated
    // page cannot loop forever.
    if (anterior.ultimoRegistro != 0 && r.vista.desde >= anterior.ultimoRegistro) return false;
    siguiente.ultimoRegistro = r.vista.desde;
  } else {
    // Forwards, paging goes on only while the last record shown moves beyond the previous end.
    // From 0 with a page ending at 50, the next request gets ultimoRegistro 50; a page that again
    // ends at 50 stops.
    if (r.vista.hasta <= anterior.ultimoRegistro) return false;
    siguiente.ultimoRegistro = r.vista.hasta;
  }
  return true;
}

int Ejecuta(int argc, char** argv, std::ostream& out, std::ostream& err) {
  const char* programa = "mvlconsulta";
  Opciones op;
  std::string error;
  if (!LeeOpciones(argc, argv, op, error)) {
    err << programa << ": " << error << "\n(" << programa << " --help shows the options)\n";
    return kSalidaUso;
  }
  if (op.ayuda) {
    EscribeAyuda(out, programa);
    return kSalidaHecho;
  }
  if (op.version) {
    out << mvl::opciones::TextoVersion(programa) << '\n';
    return kSalidaHecho;
  }
  Conexion con;
  if (!con.Abre(op, error)) {
    err << programa << ": " << error << '\n';
    return kSalidaConexion;
  }
  int salida = kSalidaHecho;
  Peticion p = op.peticion;
  for (int pagina = 1;; ++pagina) {
    Respuesta r;
    if (!con.Pregunta(p, r, error)) {
      err << programa << ": " << error << '\n';
      return kSalidaConexion;
    }
    if (op.crudo) out << TextoCrudo(r);
    std::string texto;
    if (p.clase == bitasrv::kConsultaEstado) {
      out << TextoEstado(r) << '\n';
    } else if (p.clase == bitasrv::kConsultaCfg && r.vista.resultado == bitasrv::kResultadoHecho) {
      if (!TextoCfg(r, texto)) err << programa << ": malformed configuration block\n";
      out << texto;
    } else if (p.clase == bitasrv::kConsultaLog) {
      if (!TextoLog(r, texto)) err << programa << ": malformed journal data\n";
      out << texto;
    }
    // The exit status comes from the first page alone; later pages only add output.
    if (pagina == 1) salida = SalidaDe(r.vista.resultado);
    if (r.vista.resultado == bitasrv::kResultadoNoServida) err << programa << ": request not served\n";
    Peticion siguiente;
    // With --pages 0, only SiguientePagina ends the loop. A state or configuration query always
    // stops after one page.
    if ((op.paginas != 0 && pagina >= op.paginas) || !SiguientePagina(p, r, siguiente)) break;
    p = siguiente;
  }
  out.flush();
  return salida;
}

}  // namespace consulta
