/*
 * Keeps three constant tables keyed by code (message names, service names and server names) and
 * answers each lookup with a scan that returns a name or null. The message and service lookups
 * mask the code to its low 16 bits first, while the server lookup compares it as given.
 * SignalGetName and NombreServicio turn a null into fallback text, and PuertoQueue derives a
 * queue's port from key base, type and instance.
 */
#include "libmensa/nombresipc.h"

#include <cstdio>

#include "libmensa/mvlipc.h"

namespace mensa {

namespace {

struct FilaNombre {
  int codigo;
  const char* nombre;
};

// Every message ID the product uses; an ID without a row is refused by receivers.
// "EOI" and "EOP" name two IDs each.
constexpr FilaNombre kMensajes[] = {
    {0, "VOID"},
    {1, "ON"},
    {2, "OFF"},
    {3, "STOP"},
    {4, "KeepAlive"},
    {10, "EOI"},
    {11, "EOP"},
    {12, "ERE"},
    {13, "ERR"},
    {14, "EOI"},
    {15, "E00"},
    {16, "E11"},
    {17, "ECP"},
    {18, "ECR"},
    {19, "EDP"},
    {20, "EDR"},
    {21, "EOP"},
    {22, "EPE"},
    {23, "EPR"},
    {24, "A1P"},
    {25, "A2P"},
    {26, "A3P"},
    {27, "A4P"},
    {28, "A7I"},
    {29, "A1R"},
    {30, "A2R"},
    {31, "A3R"},
    {32, "A4R"},
    {33, "A8R"},
    {34, "TACK"},
    {35, "ACK"},
    {36, "EMP"},
    {37, "EMR"},
    {38, "N_Connect_req"},
    {39, "N_Connect_res"},
    {40, "N_Connect_ind"},
    {41, "N_Connect_con"},
    {42, "N_Data_req"},
    {43, "N_Data_ind"},
    {44, "N_Disconnect_req"},
    {45, "N_Disconnect_ind"},
    {46, "E00.res"},
    {47, "SWP"},
    {48, "SWR"},
    {100, "Load"},
    {101, "ProcE"},
    {102, "Send"},
    {103, "EndE"},
    {104, "InitR"},
    {105, "UnLoad"},
    {106, "Recv"},
    {107, "EndR"},
    {108, "GInfo"},
    {109, "GReset"},
    {110, "GRegCloseE"},
    {111, "GRegCloseR"},
    {112, "GResSts"},
    {130, "LeerLogPasarelas"},
    {150, "ReadLocalP"},
    {153, "ReadSesionP"},
    {157, "ReadControlP"},
    {158, "ReadLog"},
    {168, "ReadFileG"},
    {169, "GetNumFilesG"},
    {170, "ReadLocalG"},
    {173, "ReadSesionG"},
    {179, "ReadControlG"},
    {182, "ReadServerFile"},
    {183, "DepReadSesionListG"},
    {184, "DepReadSesionListP"},
    {185, "DepDameSesPres"},
    {186, "DepAdmin"},
    {187, "DepModificaP"},
    {188, "DepModificaG"},
    {204, "IGTFileUnloaded"},
    {206, "KillProcess"},
};
// Pins the row count at 76, so adding or removing an ID without changing this count stops the
// build.
static_assert(sizeof kMensajes / sizeof kMensajes[0] == 76, "one row per message ID of the product");

constexpr FilaNombre kServicios[] = {
    {'N', "MORVALE/P"}, {'O', "MORVALE/G"}, {'z', "MORVALE/TCP"}, {'V', "MORVALE/FSRV"}, {']', "MORVALE/SW"},
};

constexpr FilaNombre kServidores[] = {
    {'N', "morvalep"}, {'O', "morvaleg"},  {'V', "mvlfilesrv"},   {'X', "mvlquensrv"},
    {'Y', "mvlffsrv"}, {'n', "mvlalsrv"},  {'^', "morvalera_c"}, {']', "morvalesw"},
};

// Scans the rows in table order and returns the name of the first row whose code equals `codigo`,
// or null when none does.
template <size_t N>
const char* Busca(const FilaNombre (&tabla)[N], int codigo) {
  for (const FilaNombre& f : tabla)
    if (f.codigo == codigo) return f.nombre;
  return nullptr;
}

}  // namespace

const char* NombreMensaje(int msgId) { return Busca(kMensajes, msgId & 0xFFFF); }

const char* NombreServicioTabla(int type) { return Busca(kServicios, type & 0xFFFF); }

// The type is not masked here, unlike the two lookups above: 'N' plus 65536 finds no row.
const char* NombreServidor(int type) { return Busca(kServidores, type); }

// Example: base 8000, type 'N' (78), instance 0 gives 8078; base 65000, type 600, instance 0 gives
// 65600 - 65536 = 64.
uint16_t PuertoQueue(int keyBase, int type, int instance) {
  // Unsigned sum: the port wraps at 65536 for any base, type and instance.
  return static_cast<uint16_t>(static_cast<uint32_t>(keyBase) + static_cast<uint32_t>(type) +
                               static_cast<uint32_t>(instance));
}

}  // namespace mensa

// The exports of the name tables.

const char* SignalGetName(int msgId) {
  const char* n = mensa::NombreMensaje(msgId);
  // IDs without a row, such as 5 or 49, get "UNKNOWN" rather than null.
  return n != nullptr ? n : "UNKNOWN";
}

const char* NombreServicio(int type) {
  if (const char* n = mensa::NombreServicioTabla(type)) return n;
  // Per calling thread, so that two threads asking at once never share a text.
  static thread_local char numero[16];
  // The low 16 bits are read as signed: type 0xFFFF prints "-1", and type 65 + 65536 prints "65".
  snprintf(numero, sizeof numero, "%d", static_cast<int>(static_cast<int16_t>(type & 0xFFFF)));
  return numero;
}
