#include "gateway/estado.h"

EntornoProxy g_EntornoProxy{};
char g_IpsPermitidas[kMaxIpsPermitidas][kLargoIp]{};
int g_nIpsPermitidas = 0;
char g_IpsSinTraza[kMaxIpsSinTraza][kLargoIp]{};
int g_nAccept = 0;
int g_nConexiones = 0;
bool g_bHostActivo = false;
bool g_bCheckDns = true;
int g_nMinutosCfg = 0;
EntornoProxy g_EntornoNuevo{};
EntornoProxy* g_pEntornoNuevo = nullptr;
std::mutex g_csAccept;
std::mutex g_csConexiones;
std::mutex g_csCfg;
