#include "tools/mvlconsulta/consulta.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>

#include "common/tiempos/tiempos.h"
#include "libmensa/mvlipc.h"
#include "logserver/tramapar.h"

namespace consulta {

namespace par = bitasrv::par;

namespace {

using bitasrv::Peticion;

bool LeeEntero(const std::string& s, long minimo, long maximo, long& v) {
  if (s.empty() || s.size() > 10) return false;
  long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n < minimo || n > maximo) return false;
  v = n;
  return true;
}

bool SoloDigitos(const std::string& s, std::size_t ancho) {
  return s.size() == ancho && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A part of Sesion: the text blank-padded to its width, as the journal pads it.
bool PonParte(std::string& sesion, std::size_t desde, std::size_t ancho, const std::string& valor) {
  if (valor.empty() || valor.size() > ancho) return false;
  std::string parte = valor + std::string(ancho - valor.size(), ' ');
  sesion.replace(desde, ancho, parte);
  return true;
}

// A type code: one character stands for itself, a number for the code.
bool LeeTipoCliente(const std::string& s, int32_t& tipo) {
  long v = 0;
  if (LeeEntero(s, 1, 65535, v)) {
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

struct Opcion {
  bool conValor;
  Accion accion;
};

Accion Numero(long minimo, long maximo, std::function<void(Opciones&, long)> pon) {
  return [=](Opciones& op, const std::string& v) {
    long n = 0;
    if (!LeeEntero(v, minimo, maximo, n)) return false;
    pon(op, n);
    return true;
  };
}

Accion Clase(int clase) {
  return [clase](Opciones& op, const std::string&) {
    op.peticion.clase = clase;
    return true;
  };
}

const std::map<std::string, Opcion>& TablaOpciones() {
  namespace c = bitasrv::campo;
  static const std::map<std::string, Opcion> tabla = {
      {"--help", {false, [](Opciones& op, const std::string&) { return op.ayuda = true; }}},
      {"--host", {true, [](Opciones& op, const std::string& v) { return !(op.host = v).empty(); }}},
      {"--puerto", {true, Numero(1, 65535, [](Opciones& op, long n) { op.puerto = static_cast<int>(n); })}},
      {"--cliente", {true, [](Opciones& op, const std::string& v) { return LeeTipoCliente(v, op.tipoCliente); }}},
      {"--estado", {false, Clase(bitasrv::kConsultaEstado)}},
      {"--log", {false, Clase(bitasrv::kConsultaLog)}},
      {"--cfg", {false, Clase(bitasrv::kConsultaCfg)}},
      {"--clase", {true, Numero(0, 255, [](Opciones& op, long n) { op.peticion.clase = static_cast<int>(n); })}},
      {"--tipo", {true, Numero(0, 255, [](Opciones& op, long n) { op.peticion.tipo = static_cast<int>(n); })}},
      {"--peticion", {true, Numero(0, 255, [](Opciones& op, long n) { op.peticion.peticion = static_cast<int>(n); })}},
      {"--sesion",
       {true,
        [](Opciones& op, const std::string& v) {
          if (v.empty() || v.size() > c::kAnchoSesion) return false;
          op.peticion.sesion = v + std::string(c::kAnchoSesion - v.size(), '0');
          return true;
        }}},
      {"--origen",
       {true, [](Opciones& op, const std::string& v) { return PonParte(op.peticion.sesion, 0, c::kAnchoEntidad, v); }}},
      {"--destino",
       {true,
        [](Opciones& op, const std::string& v) {
          return PonParte(op.peticion.sesion, c::kAnchoEntidad, c::kAnchoEntidad, v);
        }}},
      {"--aplicacion",
       {true,
        [](Opciones& op, const std::string& v) {
          return PonParte(op.peticion.sesion, 2 * c::kAnchoEntidad, c::kAnchoAplicacion, v);
        }}},
      {"--fecha",
       {true,
        [](Opciones& op, const std::string& v) { return SoloDigitos(v, c::kAnchoFecha) && !(op.peticion.fecha = v).empty(); }}},
      {"--hora",
       {true,
        [](Opciones& op, const std::string& v) { return SoloDigitos(v, c::kAnchoHora) && !(op.peticion.hora = v).empty(); }}},
      {"--primero", {true, Numero(0, 999999999, [](Opciones& op, long n) { op.peticion.primerRegistro = n; })}},
      {"--ultimo", {true, Numero(0, 999999999, [](Opciones& op, long n) { op.peticion.ultimoRegistro = n; })}},
      {"--atras",
       {false,
        [](Opciones& op, const std::string&) {
          op.peticion.sentido = bitasrv::kSentidoAtras;
          return true;
        }}},
      {"--sentido", {true, Numero(0, 255, [](Opciones& op, long n) { op.peticion.sentido = static_cast<int>(n); })}},
      {"--max-bytes",
       {true, Numero(0, 65535, [](Opciones& op, long n) { op.peticion.maxBytes = static_cast<unsigned>(n); })}},
      {"--max-lineas",
       {true, Numero(0, 65535, [](Opciones& op, long n) { op.peticion.maxLineas = static_cast<unsigned>(n); })}},
      {"--paginas", {true, Numero(0, 1000000, [](Opciones& op, long n) { op.paginas = static_cast<int>(n); })}},
      {"--crudo",
       {false,
        [](Opciones& op, const std::string&) {
          op.crudo = true;
          return true;
        }}},
      {"--plazo",
       {true, Numero(1, 86400000, [](Opciones& op, long n) { op.plazo = std::chrono::milliseconds(n); })}},
  };
  return tabla;
}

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

Peticion PeticionPorDefecto() {
  Peticion p;
  p.clase = bitasrv::kConsultaLog;
  p.sesion = std::string(bitasrv::campo::kAnchoSesion, '0');
  p.fecha = std::string(bitasrv::campo::kAnchoFecha, '0');
  p.hora = std::string(bitasrv::campo::kAnchoHora, '0');
  return p;
}

bool LeeOpciones(int argc, char** argv, Opciones& op, std::string& error) {
  op.peticion = PeticionPorDefecto();
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i], valor;
    if (arg == "-h") arg = "--help";
    std::size_t igual = arg.find('=');
    bool valorEnLinea = arg.rfind("--", 0) == 0 && igual != std::string::npos;
    if (valorEnLinea) {
      valor = arg.substr(igual + 1);
      arg.resize(igual);
    }
    auto it = TablaOpciones().find(arg);
    if (it == TablaOpciones().end()) {
      error = "opcion desconocida: " + arg;
      return false;
    }
    if (it->second.conValor && !valorEnLinea) {
      if (i + 1 >= argc) {
        error = "falta el valor de " + arg;
        return false;
      }
      valor = argv[++i];
    } else if (!it->second.conValor && valorEnLinea) {
      error = arg + " no lleva valor";
      return false;
    }
    if (!it->second.accion(op, valor)) {
      error = "valor invalido para " + arg + ": " + valor;
      return false;
    }
  }
  return true;
}

void EscribeAyuda(std::ostream& out, const char* programa) {
  out << "Uso: " << programa << " [opciones]\n"
      << "Consulta al servidor de log (bitasrv) por su cola: estado de la pasarela,\n"
         "lineas del diario o fichero de configuracion.\n\n"
         "Conexion:\n"
         "  --host H            maquina del servidor (127.0.0.1)\n"
         "  --puerto P          puerto de su cola (MVL_IPC_KEY_BASE + 120; 8120)\n"
         "  --cliente T         tipo de esta consola: letra o numero aceptado por la cola (M)\n"
         "  --plazo MS          espera por cada mensaje de la respuesta, en ms\n\n"
         "Consulta (por defecto, el diario):\n"
         "  --estado            arrancada o parada (Arrancado / Parado)\n"
         "  --log               lineas del diario log.txt\n"
         "  --cfg               fichero mvlproxy.cfg\n"
         "  --clase N           tipo de peticion tal cual (1 estado, 2 diario, 3 configuracion)\n"
         "  --tipo N            pasarela consultada (0, esta)\n"
         "  --peticion N        numero de peticion (solo se registra)\n\n"
         "Filtros y limites del diario:\n"
         "  --sesion S          24 caracteres: entidad 1 (9), entidad 2 (9), aplicacion (6);\n"
         "                      '0' en una parte la deja pasar todo, '*' no deja pasar nada\n"
         "  --origen E          solo la primera entidad (rellena con blancos)\n"
         "  --destino E         solo la segunda entidad\n"
         "  --aplicacion A      solo la aplicacion\n"
         "  --fecha AAAAMMDD    desde esa fecha\n"
         "  --hora HHMMSS       desde esa hora en esa fecha\n"
         "  --primero N         PrimerRegistro\n"
         "  --ultimo N          UltimoRegistro: registro donde acabo la pagina anterior\n"
         "  --atras             del mas reciente hacia atras (Sentido 2)\n"
         "  --sentido N         Sentido tal cual\n"
         "  --max-bytes N       como mucho N bytes de datos (0 sin limite)\n"
         "  --max-lineas N      como mucho N lineas (0 sin limite)\n"
         "  --paginas N         pide N paginas seguidas, cada una desde donde acabo la\n"
         "                      anterior (0: hasta que no haya mas)\n\n"
         "Salida:\n"
         "  --crudo             muestra ademas los campos de la cabecera y los mensajes\n"
         "  -h, --help          esta ayuda\n\n"
         "Estado de salida: 0 hecho, 1 parado o nada encontrado, 2 peticion no servida,\n"
         "3 sin conexion o respuesta, 64 uso incorrecto.\n";
}

// --- the connection ----------------------------------------------------------------------

Conexion::~Conexion() {
  if (fd_ < 0) return;
  par::Envia(fd_, par::CodificaTrama(IPC_MSG_OFF, tipo_, instancia_, nullptr, 0));
  close(fd_);
}

bool Conexion::Abre(const Opciones& op, std::string& error) {
  int puerto = op.puerto != 0 ? op.puerto
                              : static_cast<int>(static_cast<uint16_t>(static_cast<uint32_t>(bitasrv::BaseClaves()) +
                                                                       bitasrv::kTipoCola));
  int errorResolucion = 0;
  fd_ = par::ConectaCola(op.host, static_cast<uint16_t>(puerto), &errorResolucion);
  if (fd_ < 0) {
    error = "no se puede conectar con " + op.host + ":" + std::to_string(puerto) + ": " +
            (errorResolucion != 0 ? std::string("nombre no resuelto") : std::string(strerror(errno)));
    return false;
  }
  tipo_ = op.tipoCliente;
  // Never 0: a peer of instance 0 is a server, and its going is reported as a fault.
  instancia_ = static_cast<int32_t>(getpid());
  plazo_ = op.plazo.count() > 0 ? op.plazo : mvl::tiempos::Escalado(mvl::tiempos::kEsperaRespuestaConsulta);
  if (!par::Envia(fd_, par::CodificaTrama(IPC_MSG_ON, tipo_, instancia_, nullptr, 0))) {
    error = "la cola cerro la conexion";
    return false;
  }
  return true;
}

bool Conexion::Pregunta(const Peticion& p, Respuesta& r, std::string& error) {
  bitasrv::PeticionCruda cruda = bitasrv::CodificaPeticion(p);
  if (!par::Envia(fd_, par::CodificaTrama(bitasrv::kMsgLeerLogPasarelas, tipo_, instancia_, cruda.data(), cruda.size()))) {
    error = "la cola cerro la conexion";
    return false;
  }
  r = Respuesta{};
  for (bool primero = true;;) {
    par::Trama t;
    switch (par::LeeTrama(fd_, t, plazo_)) {
      case par::Lectura::Hecha:
        break;
      case par::Lectura::Plazo:
        error = "sin respuesta en " + std::to_string(plazo_.count()) + " ms";
        return false;
      case par::Lectura::Cerrada:
        error = "la cola cerro la conexion";
        return false;
      case par::Lectura::Invalida:
        error = "trama de longitud invalida";
        return false;
    }
    if (t.msgId != bitasrv::kMsgLeerLogPasarelas) continue;  // nothing else is an answer
    r.mensajes.push_back(t.carga.size());
    if (primero) {
      if (t.carga.size() < bitasrv::kLargoCabecera) {
        error = "respuesta de " + std::to_string(t.carga.size()) + " bytes, sin cabecera";
        return false;
      }
      std::copy_n(t.carga.begin(), bitasrv::kLargoCabecera, r.cabecera.begin());
      r.vista = bitasrv::LeeCabecera(r.cabecera);
      r.datos.assign(t.carga, bitasrv::kLargoCabecera);
      primero = false;
      if (r.vista.resultado != bitasrv::kResultadoVarios) return true;
      continue;
    }
    if (t.carga.empty()) return true;
    r.datos += t.carga;
  }
}

// --- showing an answer ---------------------------------------------------------------------

std::string TextoEstado(const Respuesta& r) {
  return r.vista.resultado == bitasrv::kResultadoHecho ? "Arrancado" : "Parado";
}

bool TextoCfg(const Respuesta& r, std::string& texto) {
  constexpr std::size_t kCuenta = bitasrv::campo::kAnchoNumero;
  if (r.datos.size() < kCuenta || !SoloDigitos(r.datos.substr(0, kCuenta), kCuenta)) return false;
  auto n = static_cast<std::size_t>(bitasrv::LeeNumero(reinterpret_cast<const unsigned char*>(r.datos.data())));
  if (n > r.datos.size() - kCuenta) return false;
  texto = r.datos.substr(kCuenta, n);
  std::replace(texto.begin(), texto.end(), '&', '\n');
  if (!texto.empty() && texto.back() != '\n') texto += '\n';
  return true;
}

bool TextoLog(const Respuesta& r, std::string& texto) {
  std::vector<bitasrv::EntradaLog> entradas;
  bool entero = bitasrv::LeeEntradas(r.datos, entradas);
  std::ostringstream ss;
  for (const bitasrv::EntradaLog& e : entradas) {
    const std::string& c = e.campos;
    ss << e.registro << ". " << c.substr(0, 8) << ' ' << c.substr(8, 6) << ' ' << c.substr(14, 9) << ' '
       << c.substr(23, 9) << ' ' << c.substr(32, 6) << ' ' << e.texto << '\n';
  }
  texto = ss.str();
  return entero;
}

std::string TextoCrudo(const Respuesta& r) {
  char linea[64];
  std::ostringstream ss;
  snprintf(linea, sizeof linea, "resultado=0x%02X\n", static_cast<unsigned>(r.vista.resultado));
  ss << linea;
  // Bytes as they came; a field left empty (zeros) shows as points.
  const auto campo = [&r](std::size_t desde) {
    std::string s(reinterpret_cast<const char*>(r.cabecera.data() + desde), bitasrv::campo::kAnchoNumero);
    std::replace_if(s.begin(), s.end(), [](char c) { return c < 0x20 || c == 0x7F; }, '.');
    return s;
  };
  ss << "primera=" << campo(bitasrv::cabecera::kPrimeraSeleccion) << '\n'
     << "desde=" << campo(bitasrv::cabecera::kDesde) << '\n'
     << "hasta=" << campo(bitasrv::cabecera::kHasta) << '\n'
     << "lineas=" << campo(bitasrv::cabecera::kLineas) << '\n'
     << "mensajes=" << r.mensajes.size() << '\n';
  for (std::size_t i = 0; i < r.mensajes.size(); ++i) {
    ss << "mensaje[" << i + 1 << "]=";
    if (i == 0) {
      ss << bitasrv::kLargoCabecera << '+' << r.mensajes[i] - bitasrv::kLargoCabecera << '\n';
    } else {
      ss << r.mensajes[i] << '\n';
    }
  }
  ss << "datos=" << r.datos.size() << '\n';
  return ss.str();
}

bool SiguientePagina(const Peticion& anterior, const Respuesta& r, Peticion& siguiente) {
  if (anterior.clase != bitasrv::kConsultaLog) return false;
  if (r.vista.resultado != bitasrv::kResultadoHecho && r.vista.resultado != bitasrv::kResultadoVarios) return false;
  siguiente = anterior;
  siguiente.peticion = (anterior.peticion + 1) & 0xFF;
  if (anterior.sentido == bitasrv::kSentidoAtras) {
    // The record before the lowest one shown; none before record 1.
    if (r.vista.desde <= 1) return false;
    if (anterior.ultimoRegistro != 0 && r.vista.desde >= anterior.ultimoRegistro) return false;
    siguiente.ultimoRegistro = r.vista.desde;
  } else {
    if (r.vista.hasta <= anterior.ultimoRegistro) return false;
    siguiente.ultimoRegistro = r.vista.hasta;
  }
  return true;
}

int Ejecuta(int argc, char** argv, std::ostream& out, std::ostream& err) {
  const char* programa = argc > 0 && argv[0] != nullptr ? argv[0] : "mvlconsulta";
  Opciones op;
  std::string error;
  if (!LeeOpciones(argc, argv, op, error)) {
    err << programa << ": " << error << "\n(" << programa << " --help muestra las opciones)\n";
    return kSalidaUso;
  }
  if (op.ayuda) {
    EscribeAyuda(out, programa);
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
      if (!TextoCfg(r, texto)) err << programa << ": bloque de configuracion mal formado\n";
      out << texto;
    } else if (p.clase == bitasrv::kConsultaLog) {
      if (!TextoLog(r, texto)) err << programa << ": datos del diario mal formados\n";
      out << texto;
    }
    if (pagina == 1) salida = SalidaDe(r.vista.resultado);
    if (r.vista.resultado == bitasrv::kResultadoNoServida) err << programa << ": peticion no servida\n";
    Peticion siguiente;
    if ((op.paginas != 0 && pagina >= op.paginas) || !SiguientePagina(p, r, siguiente)) break;
    p = siguiente;
  }
  out.flush();
  return salida;
}

}  // namespace consulta
