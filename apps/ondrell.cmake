corvalent_app(ondrell DEPS corvalent_elfkit)
