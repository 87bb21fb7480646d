--TEST--
A rule whitelisted for this script lets its call run; the other rules still apply
--INI--
vesk.install_dir={PWD}/install/basic
--FILE--
<?php
// The installation's rules_whitelist names this script with rule 1001.
var_dump(system("echo vesk-forbidden"));
base64_decode("aGk=");
var_dump(system("echo after-decode"));
?>
--EXPECTF--
vesk-forbidden
string(14) "vesk-forbidden"
vesk: rule=1003 action=block description="Decoded text run as a command" function=system script=%swhitelist.php line=5 param="echo after-decode"

Warning: system(): Call refused by rule 1003 (Decoded text run as a command) in %s on line %d
bool(false)
