#ifndef PHP_VESK_H
#define PHP_VESK_H

extern zend_module_entry vesk_module_entry;
#define phpext_vesk_ptr &vesk_module_entry

#define PHP_VESK_VERSION "0.1.0"

#endif /* PHP_VESK_H */
