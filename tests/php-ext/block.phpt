--TEST--
A command call with a forbidden parameter is refused with the rule id; harmless calls run
--INI--
vesk.install_dir={PWD}/install/basic
--FILE--
<?php
var_dump(system("echo vesk-harmless"));
var_dump(system("echo vesk-forbidden"));
// Rule 1001 watches system() only.
var_dump(exec("echo vesk-forbidden"));
var_dump(system("echo vesk-harmless-again"));
?>
--EXPECTF--
vesk-harmless
string(13) "vesk-harmless"
vesk: rule=1001 action=block description="Forbidden command" function=system script=%sblock.php line=3 param="echo vesk-forbidden"

Warning: system(): Call refused by rule 1001 (Forbidden command) in %s on line %d
bool(false)
string(14) "vesk-forbidden"
vesk-harmless-again
string(19) "vesk-harmless-again"
