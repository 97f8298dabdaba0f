// placeholder: replaced by the real implementation
#include "exchange/exchange.h"
namespace ufp {
void exchange_urb_ufpn(mod_phys&) {}
void exchange_urb_ufpn2(mod_phys&) {}
void exchange_urb_gas(mod_phys&) {}
void exchange_urb_gas2(mod_phys&) {}
void mixing_urb_ufpn(mod_phys&) {}
void mixing_urb_ufpn2(mod_phys&) {}
void mixing_urb_gas(mod_phys&) {}
}
